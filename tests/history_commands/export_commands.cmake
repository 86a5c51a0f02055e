# export_history_document and save_share_image through the command table.
# python3-docx is a Debian package, so the documents are read with the
# system interpreter, not whichever python3 comes first on PATH.
find_program(HISTORY_COMMANDS_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_executable(history_command_export_tests ${CMAKE_CURRENT_LIST_DIR}/export_commands_test.cpp)
target_link_libraries(history_command_export_tests
  PRIVATE history_command_fixture velmora_history_export GTest::gtest_main)
target_include_directories(history_command_export_tests PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(history_command_export_tests PRIVATE VELMORA_SYSTEM_PYTHON="${HISTORY_COMMANDS_SYSTEM_PYTHON}")
gtest_discover_tests(history_command_export_tests NO_PRETTY_VALUES TEST_PREFIX "history_commands." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
