#pragma once

// travik.exe: program entry with its switches, and helper mode (the
// long-running input helper velmora starts).

namespace travik {

// The first argument picks the role, tested in this order: a snapshot-worker
// switch (with any arguments), --self-test-mouse-hotkeys (alone), --mirelle
// (with any arguments), --self-test-correction-tracking,
// --self-test-correction-snapshot-isolation, --self-test-hook-boundary,
// --self-test-hotkey-routing (each alone); anything else is helper mode.
// Returns the process exit code.
int run_program(int argc, wchar_t** argv);

// 0 after the end of standard input, 1 when the keyboard hook cannot be
// installed, 3 when a thread of the start sequence cannot be created.
int run_helper_mode();

}  // namespace travik
