# The application with a loaded store that every history command test uses.
add_library(history_command_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/history_command_fixture.cpp)
target_include_directories(history_command_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(history_command_fixture
  PUBLIC velmora_app velmora_testsupport velmora_history_store GTest::gtest)
target_compile_options(history_command_fixture PRIVATE -Wall -Wextra)

add_executable(history_command_fixture_tests ${CMAKE_CURRENT_LIST_DIR}/fixture_smoke_test.cpp)
target_link_libraries(history_command_fixture_tests PRIVATE history_command_fixture GTest::gtest_main)
gtest_discover_tests(history_command_fixture_tests NO_PRETTY_VALUES TEST_PREFIX "history_commands." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
