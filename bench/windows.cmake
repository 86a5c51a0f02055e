# The overlay and window figures (bench_windows): a follow-cursor step that
# finds the monitor unchanged, the recorder presented until mapped on the Qt
# backend, and the hidden settings window opened until its reply.
add_executable(bench_windows ${CMAKE_CURRENT_LIST_DIR}/bench_windows.cpp)
target_link_libraries(bench_windows PRIVATE velmora_windows velmora_context velmora_shell_qt velmora_assets)
target_compile_options(bench_windows PRIVATE -Wall -Wextra)
target_include_directories(bench_windows PRIVATE ${PROJECT_SOURCE_DIR})
