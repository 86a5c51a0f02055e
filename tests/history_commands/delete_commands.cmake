# delete_history, delete_history_batch, clear_history and set_history_retention
# through the command table, with the records' audio files and recordings on
# disk beside the store.
add_executable(history_delete_command_tests ${CMAKE_CURRENT_LIST_DIR}/delete_commands_test.cpp)
target_link_libraries(history_delete_command_tests
  PRIVATE history_command_fixture recordings_test_support velmora_diagnostics GTest::gtest_main)
target_compile_options(history_delete_command_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(history_delete_command_tests NO_PRETTY_VALUES TEST_PREFIX "history_commands." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
