# src/native_helper: the supervisor of the input helper travik, the command
# lines velmora sends it and the routing of the lines it writes back.
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
add_library(velmora_native_helper STATIC
  ${CMAKE_CURRENT_LIST_DIR}/native_helper/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_helper/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_helper/native_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_helper/tracked_correction.cpp)
target_include_directories(velmora_native_helper PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_native_helper
  PUBLIC velmora_common velmora_platform Threads::Threads
  PRIVATE velmora_hotkeys velmora_core nlohmann_json::nlohmann_json)
target_compile_options(velmora_native_helper PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_native_helper)
