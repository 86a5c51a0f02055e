# The store document and the legacy store streaming: bench_store_json (read
# and write of a 1 MiB store document) and bench_legacy_store_stream (a
# generated 200 MiB older store streamed into a counting sink).
add_executable(bench_store_json ${CMAKE_CURRENT_LIST_DIR}/bench_store_json.cpp)
target_link_libraries(bench_store_json PRIVATE velmora_store velmora_records velmora_platform)
add_executable(bench_legacy_store_stream ${CMAKE_CURRENT_LIST_DIR}/bench_legacy_store_stream.cpp)
target_link_libraries(bench_legacy_store_stream PRIVATE velmora_store velmora_records)
foreach(bench bench_store_json bench_legacy_store_stream)
  target_compile_options(${bench} PRIVATE -Wall -Wextra)
endforeach()
