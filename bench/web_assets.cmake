# The embedded web interface's sizes: the script bundle's stored (Brotli) size beside the
# asset table's totals.
add_executable(bench_web_assets ${CMAKE_CURRENT_LIST_DIR}/web_assets.cpp)
target_link_libraries(bench_web_assets PRIVATE velmora_context)
