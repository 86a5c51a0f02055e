#pragma once

// The fixture mode: one whole worker run (command line, framing, protocol-5
// events) against a scripted target on the private test desktop, chosen by a
// scenario name:
//
//   <worker> --fixture <scenario> [--cancel-event <name>]
//
// The worker seeds the private clipboard, makes its own message-only window
// the target, replaces the paste chord by a simulated target reader, pauses
// where the scenario says, and checks at the end that the clipboard agrees
// with the outcome it reported. Exit 0 verdict passed, 4 failed, 2 framing,
// cancel-event and invalid UTF-8 faults, 1 set-up failures.

namespace mirelle {

int run_fixture(int argc, wchar_t** argv);

}  // namespace mirelle
