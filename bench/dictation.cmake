# Dictation control (bench_dictation): a shortcut trigger until its
# "recorder:start" is handed to the shell, with an instant foreground probe;
# a completion on the paste route, history off and on a real SQLite file.
add_executable(bench_dictation ${CMAKE_CURRENT_LIST_DIR}/bench_dictation.cpp)
target_link_libraries(bench_dictation PRIVATE velmora_commands velmora_history_store velmora_testsupport)
target_compile_options(bench_dictation PRIVATE -Wall -Wextra)
