# src/state, the application state part: the state registry and application
# handle, AppState with its HTTP clients and asynchronous locks, and how the
# process was launched.
find_package(CURL REQUIRED)

add_library(velmora_app_state STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state/app_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/async_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/service_overrides.cpp)
target_link_libraries(velmora_app_state
  PUBLIC velmora_core velmora_shell velmora_platform
  PRIVATE velmora_env CURL::libcurl)
target_compile_options(velmora_app_state PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_app_state)
