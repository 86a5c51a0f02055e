# The command table's dispatch overhead for a sync command (bench_dispatch).
add_executable(bench_dispatch ${CMAKE_CURRENT_LIST_DIR}/bench_dispatch.cpp)
target_link_libraries(bench_dispatch PRIVATE velmora_app)
