# velmora_target_languages: the translation target languages command, its
# cookie host test and the language picker's open payload.
find_package(nlohmann_json 3 REQUIRED)
add_library(velmora_target_languages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/target_languages/target_languages.cpp)
target_compile_options(velmora_target_languages PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_target_languages
  PUBLIC velmora_realtime
  PRIVATE velmora_env nlohmann_json::nlohmann_json)
list(APPEND VELMORA_MODULES velmora_target_languages)
