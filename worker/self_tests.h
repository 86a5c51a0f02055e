#pragma once

// The worker's built-in tests against the real clipboard of a private window
// station (worker/private_desktop.h). Each runs real ClipboardTransactions
// with fakes in place of the paste chord and the event writers, prints its
// "PASS ..." line(s) on standard output and returns 0; the first expectation
// that does not hold is thrown as its fixed text (exit 1 through the entry).

namespace mirelle {

// --self-test: read, late read, no read, user copy, partial and no dispatch.
int run_private_desktop_self_test();
// --self-test-bitmap: the user's bitmap and a registered format survive.
int run_bitmap_self_test();
// --self-test-compatibility: private-range, unrestorable and large formats.
int run_compatibility_self_test();
// --self-test-flow: chord faults, paste policy, clipboard lifecycle, reader
// identity and insertion evidence suites.
int run_flow_self_test();

}  // namespace mirelle
