# The speech service client: a realtime ticket against an in-process stand-in
# beside a bare libcurl request, the signing context and the host signer, and
# the decoding of a ticket and of a year of speech statistics.
find_package(CURL REQUIRED)
add_executable(bench_speech_client ${CMAKE_CURRENT_LIST_DIR}/bench_speech_client.cpp)
target_link_libraries(bench_speech_client PRIVATE velmora_realtime velmora_usage velmora_testsupport CURL::libcurl)
target_include_directories(bench_speech_client PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(bench_speech_client PRIVATE -Wall -Wextra)
