# The store operations: loading with the database version table and the
# repairs, atomic saving with rollback, settings, logins, attribution and
# counters; and the save under SIGKILL.
add_executable(store_operation_tests
  ${CMAKE_CURRENT_LIST_DIR}/store_history_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_load_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_operations_test.cpp)
target_link_libraries(store_operation_tests PRIVATE velmora_testsupport GTest::gtest_main)
target_compile_definitions(store_operation_tests PRIVATE STORE_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")
gtest_discover_tests(store_operation_tests NO_PRETTY_VALUES TEST_PREFIX "store." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)

add_executable(store_kill_tests ${CMAKE_CURRENT_LIST_DIR}/kill_test.cpp)
target_link_libraries(store_kill_tests PRIVATE velmora_testsupport GTest::gtest_main)
gtest_discover_tests(store_kill_tests NO_PRETTY_VALUES TEST_PREFIX "store." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core TIMEOUT 300)
foreach(target store_operation_tests store_kill_tests)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endforeach()

# The set_settings command through the command table.
add_executable(store_command_tests ${CMAKE_CURRENT_LIST_DIR}/set_settings_command_test.cpp)
target_link_libraries(store_command_tests PRIVATE velmora_app velmora_testsupport
                      GTest::gtest_main)
target_compile_options(store_command_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(store_command_tests NO_PRETTY_VALUES TEST_PREFIX "store." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
