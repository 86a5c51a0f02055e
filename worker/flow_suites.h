#pragma once

// The suites of --self-test-flow (worker/self_tests.h), in the order the
// runner calls them. Each prints its "PASS ..." line after its last case and
// throws the fixed text of the first expectation that does not hold. The
// clipboard suites run on the private desktop with the runner's test window,
// which seeds every text and reads the clipboard back.

#include <windows.h>

#include <functional>

namespace mirelle::flow {

inline void expect(bool condition, const char* failure) {
  if (!condition) throw failure;
}

// No clipboard, no real keys: the chord's send and hold are scripted.
void run_key_release_fault_suite();
void run_paste_policy_suite();
void run_terminal_chord_matrix();

void run_recovery_copy_suite(HWND window);
void run_publication_wait_suite(HDESK desktop, HWND window);
void run_multi_format_suite(HDESK desktop, HWND window);

void run_reader_identity_suite(HDESK desktop, HWND window);
void run_continuous_suite(HDESK desktop, HWND window);

void run_receipt_suite();
void run_full_value_guard_suite();
void run_cached_target_suite(HDESK desktop, HWND window);

// Starts a fixture reader of the sibling program (or of the own file) for
// `format`, waits for it pumping this thread's messages, requires exit 0 and
// closes its handles.
void read_with_fixture_process(bool use_own_executable, UINT format);

}  // namespace mirelle::flow
