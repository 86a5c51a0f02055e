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
                     PROPERTIES LABELS wine TIMEOUT 120 RESOURCE_LOCK wine_desktop)

# The worker's self-tests and fixtures as CI runs them, in both program
# shapes. A fixture reader is started from the sibling program, so both
# programs are copied into one folder first.
set(helper_pair_dir ${CMAKE_CURRENT_BINARY_DIR}/helper_pair)
add_custom_target(worker_helper_pair ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${helper_pair_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:mirelle> $<TARGET_FILE:travik> ${helper_pair_dir}
  DEPENDS mirelle travik
  COMMENT "mirelle.exe and travik.exe side by side")

add_executable(worker_self_test_wine_tests
  wine/event_lines.h
  wine/fixture_driver_test.cpp
  wine/helper_shape.h
  wine/self_test_runs_test.cpp
)
target_include_directories(worker_self_test_wine_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(worker_self_test_wine_tests PRIVATE velmora_wine_child_process user32 GTest::gtest_main)
target_compile_definitions(worker_self_test_wine_tests PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           HELPER_PAIR_DIR="${helper_pair_dir}")
target_compile_options(worker_self_test_wine_tests PRIVATE -Wall -Wextra)
add_dependencies(worker_self_test_wine_tests worker_helper_pair)
# The flow self-test alone waits out about a minute of real transaction time.
# Their cases keep margins of 50 to 200 ms around real waits (a read inside
# the settle, a late read inside the read window), so ctest lets them
# run alone: every test of the run shares one Wine server, and a busy one
# stretches each clipboard call past those margins.
gtest_discover_tests(worker_self_test_wine_tests NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     TEST_PREFIX worker.wine.
                     PROPERTIES LABELS wine TIMEOUT 240 RESOURCE_LOCK wine_desktop FIXTURES_REQUIRED wine_desktop_pin
                                RUN_SERIAL TRUE)
