# The shared payload forms of the command and event boundary.
add_executable(state_payload_tests ${CMAKE_CURRENT_LIST_DIR}/payloads_test.cpp)
target_link_libraries(state_payload_tests PRIVATE velmora_state velmora_store GTest::gtest_main)
target_compile_options(state_payload_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(state_payload_tests TEST_PREFIX "state." DISCOVERY_TIMEOUT 30)
