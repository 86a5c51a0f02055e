# The correction outbox (bench_correction_outbox): an enqueue that rewrites a
# file near the 4 MiB limit or a small one, loading that file, and the byte
# limit pass over twice the limit.
add_executable(bench_correction_outbox ${CMAKE_CURRENT_LIST_DIR}/bench_correction_outbox.cpp)
target_link_libraries(bench_correction_outbox PRIVATE velmora_personalization velmora_hot_words velmora_store)
target_compile_options(bench_correction_outbox PRIVATE -Wall -Wextra)
