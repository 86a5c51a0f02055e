# The common/ tests, listed once: the native build (tests/common) and the
# mingw-w64 build (tests/helpers, run under Wine) compile the same files.
set(VELMORA_COMMON_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_line_test.cpp
)
