# src/startup: the start-up timeline ("startup.jsonl").
find_package(nlohmann_json 3 REQUIRED)

add_library(velmora_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(velmora_startup
  PUBLIC velmora_core
  PRIVATE velmora_app_state velmora_shell velmora_platform nlohmann_json::nlohmann_json)
target_compile_options(velmora_startup PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_startup)
