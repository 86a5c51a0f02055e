# The store's records and readers: settings, the store document with its
# account data and probe, login state and history audio, credentials at rest,
# the legacy store streaming; and the round trip of every payload and store type.
add_executable(store_record_tests
  ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_audio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/round_trip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_document_test.cpp)
target_link_libraries(store_record_tests PRIVATE velmora_store velmora_records velmora_platform_fakes GTest::gtest_main)
target_compile_definitions(store_record_tests PRIVATE STORE_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")
target_compile_options(store_record_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(store_record_tests NO_PRETTY_VALUES TEST_PREFIX "store." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS core)
