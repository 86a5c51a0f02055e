# src/app_exit: the exit handshake and restart.
add_library(velmora_app_exit STATIC ${CMAKE_CURRENT_LIST_DIR}/app_exit.cpp)
target_link_libraries(velmora_app_exit PUBLIC velmora_app_state velmora_shell)
target_compile_options(velmora_app_exit PRIVATE -Wall -Wextra)

list(APPEND VELMORA_MODULES velmora_app_exit)
