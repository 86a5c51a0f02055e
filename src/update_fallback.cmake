# velmora_update_fallback: confirming an outage of the gray-release update
# manager with probes of its own, before the stable feed is asked.
find_package(CURL REQUIRED)
add_library(velmora_update_fallback STATIC
  ${CMAKE_CURRENT_LIST_DIR}/update_fallback/outage.cpp)
target_compile_options(velmora_update_fallback PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_update_fallback
  PUBLIC velmora_common velmora_app_state
  PRIVATE CURL::libcurl)
list(APPEND VELMORA_MODULES velmora_update_fallback)
