# The local recordings (bench_recordings): one 40 ms append, the FLAC archive
# of a 10-minute recording with its resident growth and size ratio, the
# recovery upload of 10 minutes to a local server that hashes and drops the
# body, and the WAV export of a 10-minute archive.
find_package(OpenSSL REQUIRED)
add_executable(bench_recordings ${CMAKE_CURRENT_LIST_DIR}/bench_recordings.cpp)
target_link_libraries(bench_recordings PRIVATE velmora_recordings history_command_fixture recordings_test_support
                      velmora_testsupport OpenSSL::Crypto)
target_include_directories(bench_recordings PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/recordings)
target_compile_options(bench_recordings PRIVATE -Wall -Wextra)
