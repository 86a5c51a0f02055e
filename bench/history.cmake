# The history database: bench_history generates 100,000 records of about
# 1 KiB of JSON in one account and times pages, searches, statistics and a
# single synchronous insert.
add_executable(bench_history ${CMAKE_CURRENT_LIST_DIR}/bench_history.cpp)
target_link_libraries(bench_history PRIVATE velmora_history_store velmora_records)
target_include_directories(bench_history PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(bench_history PRIVATE -Wall -Wextra)
# bench_history_export: the DOCX document of 1,000 selected records of about
# 1 KiB, built, zipped and written beside its destination.
add_executable(bench_history_export ${CMAKE_CURRENT_LIST_DIR}/bench_history_export.cpp)
target_link_libraries(bench_history_export PRIVATE velmora_history_export)
target_include_directories(bench_history_export PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(bench_history_export PRIVATE -Wall -Wextra)
