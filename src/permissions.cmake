# velmora_permissions: the microphone probe, the permission state and the
# permission commands' steps.
file(GLOB velmora_permissions_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/permissions/*.cpp)
add_library(velmora_permissions STATIC ${velmora_permissions_sources})
target_link_libraries(velmora_permissions
  PUBLIC velmora_native_audio velmora_records)
target_compile_options(velmora_permissions PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_permissions)
