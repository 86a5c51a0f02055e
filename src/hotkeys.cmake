# src/hotkeys: the shortcut check of the settings command and the binding
# texts the input helper is sent.
add_library(velmora_hotkeys STATIC ${CMAKE_CURRENT_LIST_DIR}/hotkeys/hotkeys.cpp)
target_include_directories(velmora_hotkeys PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmora_hotkeys PUBLIC velmora_records velmora_common)
target_compile_options(velmora_hotkeys PRIVATE -Wall -Wextra -Wpedantic)
list(APPEND VELMORA_MODULES velmora_hotkeys)
