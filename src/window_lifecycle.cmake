# src/window_lifecycle: close-to-hide with the fullscreen deferral, the main
# window's page-load signal, the second start.
add_library(velmora_window_lifecycle STATIC ${CMAKE_CURRENT_LIST_DIR}/window_lifecycle.cpp)
target_link_libraries(velmora_window_lifecycle
  PUBLIC velmora_app_state velmora_shell
  PRIVATE velmora_startup)
target_compile_options(velmora_window_lifecycle PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_window_lifecycle)
