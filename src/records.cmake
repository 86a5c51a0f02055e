# velmora_records: the records that the command boundary, the store and the
# history database share (command payloads, history items with their audio,
# login state, dictation settings). Both velmora_app_state's users and
# velmora_store build on it; it depends on neither.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB velmora_records_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/records/*.cpp)
add_library(velmora_records STATIC ${velmora_records_sources})
target_compile_options(velmora_records PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(velmora_records PUBLIC velmora_common nlohmann_json::nlohmann_json)
target_include_directories(velmora_records PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
list(APPEND VELMORA_MODULES velmora_records)
