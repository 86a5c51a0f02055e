# velmora_usage: the usage service's records, checks and commands.
find_package(nlohmann_json 3 REQUIRED)
add_library(velmora_usage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/usage/usage_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usage/usage_records.cpp)
target_compile_options(velmora_usage PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_usage
  PUBLIC velmora_realtime
  PRIVATE velmora_env nlohmann_json::nlohmann_json)
list(APPEND VELMORA_MODULES velmora_usage)
