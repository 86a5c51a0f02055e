// --self-test-flow: the suites in their fixed order. The chord suites need no
// clipboard; everything after them runs on the private desktop, whose
// station's clipboard ends with the process.

#include "worker/flow_suites.h"
#include "worker/private_desktop.h"
#include "worker/self_tests.h"

namespace mirelle {

int run_flow_self_test() {
  flow::run_key_release_fault_suite();
  flow::run_paste_policy_suite();
  flow::run_terminal_chord_matrix();

  HDESK desktop = enter_private_test_desktop();
  HWND window = create_test_window();
  flow::run_recovery_copy_suite(window);
  flow::run_publication_wait_suite(desktop, window);
  flow::run_multi_format_suite(desktop, window);
  flow::run_reader_identity_suite(desktop, window);
  flow::run_continuous_suite(desktop, window);
  flow::run_receipt_suite();
  flow::run_full_value_guard_suite();
  flow::run_cached_target_suite(desktop, window);

  seed_clipboard_text(window, L"cleanup");
  DestroyWindow(window);
  return 0;
}

}  // namespace mirelle
