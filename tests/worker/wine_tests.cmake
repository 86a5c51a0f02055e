# Under Wine: mirelle.exe against target windows, other clipboard users and
# the real clipboard; the transaction in-process; the isolated snapshot
# worker as a real child process. They share the clipboard and the
# foreground window of Wine's one desktop, hence one RESOURCE_LOCK.

# The target and, as a program of another name, the other clipboard users
# (a reader of the target's own executable would count as the target).
foreach(program worker_test_target worker_test_clipboard_user)
  add_executable(${program} wine/test_target.cpp)
  target_compile_definitions(${program} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(${program} PRIVATE -Wall -Wextra -municode)
  target_link_options(${program} PRIVATE -municode)
  target_link_libraries(${program} PRIVATE user32 gdi32)
endforeach()

add_executable(worker_wine_tests
  wine/clipboard_state.cpp
  wine/clipboard_state.h
  wine/event_lines.h
  wine/isolated_worker_test.cpp
  wine/main.cpp
  wine/transaction_test.cpp
  wine/worker_run_test.cpp
)
target_include_directories(worker_wine_tests PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(worker_wine_tests PRIVATE velmora_worker velmora_wine_child_process GTest::gtest)
target_compile_options(worker_wine_tests PRIVATE -Wall -Wextra -municode)
target_link_options(worker_wine_tests PRIVATE -municode)
target_compile_definitions(worker_wine_tests PRIVATE
  MIRELLE_EXE="$<TARGET_FILE:mirelle>"
  TEST_TARGET_EXE="$<TARGET_FILE:worker_test_target>"
  TEST_CLIPBOARD_USER_EXE="$<TARGET_FILE:worker_test_clipboard_user>"
  $<$<TARGET_EXISTS:travik>:TRAVIK_EXE="$<TARGET_FILE:travik>">)
add_dependencies(worker_wine_tests mirelle worker_test_target worker_test_clipboard_user)

# PRE_TEST: listing the tests needs Wine, which the build must not start.
gtest_discover_tests(worker_wine_tests NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     TEST_PREFIX worker.wine.
                     PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)
