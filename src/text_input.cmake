# src/text_input: the foreground insertion target and the tracker of the last
# external application.
add_library(velmora_text_input STATIC ${CMAKE_CURRENT_LIST_DIR}/text_input/foreground_target.cpp)
target_include_directories(velmora_text_input PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_text_input PUBLIC velmora_common velmora_platform)
target_compile_options(velmora_text_input PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_text_input)
