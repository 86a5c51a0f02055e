# velmora_hot_words: the dictionary service's records, input rules, account
find_package(nlohmann_json 3 REQUIRED)
# keys, client and the hot-word and polish commands.
file(GLOB velmora_hot_words_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hot_words/*.cpp)
add_library(velmora_hot_words STATIC ${velmora_hot_words_sources})
target_compile_options(velmora_hot_words PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_hot_words
  PUBLIC velmora_common velmora_records velmora_realtime velmora_app_state velmora_env velmora_target_languages
  PRIVATE velmora_core velmora_store nlohmann_json::nlohmann_json)
list(APPEND VELMORA_MODULES velmora_hot_words)
