# The application state part of src/state: registry, AppState, HTTP clients,
# asynchronous locks, launch facts.
add_executable(app_state_tests
  ${CMAKE_CURRENT_LIST_DIR}/app_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_overrides_test.cpp)
target_link_libraries(app_state_tests PRIVATE
  velmora_app_state velmora_testsupport GTest::gtest_main)
gtest_discover_tests(app_state_tests NO_PRETTY_VALUES TEST_PREFIX "state." PROPERTIES LABELS core TIMEOUT 60 DISCOVERY_TIMEOUT 30)
