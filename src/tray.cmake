# src/tray: the notification-area icon and its menu.
add_library(velmora_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/tray/tray.cpp)
target_include_directories(velmora_tray PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmora_tray PUBLIC velmora_shell velmora_records velmora_common PRIVATE velmora_core)
target_compile_options(velmora_tray PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_tray)
