# The updater (bench_updates): minisign verification of a 100 MiB installer
# (prehashed, signed by Debian's minisign) and the download of 100 MiB from an
# in-process server into memory with a counting event channel.
add_executable(bench_updates ${CMAKE_CURRENT_LIST_DIR}/bench_updates.cpp)
target_link_libraries(bench_updates PRIVATE velmora_updates velmora_testsupport)
target_include_directories(bench_updates PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(bench_updates PRIVATE -Wall -Wextra)
