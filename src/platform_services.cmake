# velmora's Windows services on this platform: the registry stand-in, XDG
# autostart and the run-time library loader.
find_package(nlohmann_json 3 REQUIRED)

add_library(velmora_platform_services STATIC
  ${PROJECT_SOURCE_DIR}/platform/child_process_posix.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32_host_client.cpp
  ${PROJECT_SOURCE_DIR}/platform/dynamic_library_posix.cpp
  ${PROJECT_SOURCE_DIR}/platform/file_registry.cpp
  ${PROJECT_SOURCE_DIR}/platform/xdg_autostart.cpp
)
target_link_libraries(velmora_platform_services
  PUBLIC velmora_shell ${CMAKE_DL_LIBS}
  PRIVATE nlohmann_json::nlohmann_json)
target_compile_options(velmora_platform_services PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_platform_services)
