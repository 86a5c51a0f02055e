# update_settings on a realistic store, fsync included: bench_store_update.
add_executable(bench_store_update ${CMAKE_CURRENT_LIST_DIR}/bench_store_update.cpp)
target_link_libraries(bench_store_update PRIVATE velmora_store velmora_history_store velmora_records velmora_platform)
target_compile_options(bench_store_update PRIVATE -Wall -Wextra)
