# The read commands: one record, "any record?", the in-file list, and the four
# queries that run on the blocking pool with readers of their own.
find_package(SQLite3 REQUIRED)
add_executable(history_command_read_tests ${CMAKE_CURRENT_LIST_DIR}/read_commands_test.cpp)
target_link_libraries(history_command_read_tests
  PRIVATE history_command_fixture velmora_history_store SQLite::SQLite3 GTest::gtest_main)
target_compile_options(history_command_read_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(history_command_read_tests NO_PRETTY_VALUES TEST_PREFIX "history_commands." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
