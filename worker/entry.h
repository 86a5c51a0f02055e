#pragma once

// Entry points of the clipboard transaction worker, shared by both helper
// programs. mirelle.exe's main is nothing but a call to mirelle_main; travik.exe
// routes to the same functions:
//
//   travik.exe <snapshot-worker switch> <mapping> <1|0>
//       is_snapshot_worker_switch(argc, argv) is true: travik returns
//       run_snapshot_worker(argc, argv) before it looks at any other switch.
//       The switches are "--clipboard-baseline-worker",
//       "--clipboard-verification-worker", "--correction-snapshot-worker" and
//       "--correction-snapshot-worker-test-success" / "-hang" / "-crash".
//   travik.exe --mirelle --flow <hwnd> --cancel-event <name>
//       travik returns mirelle_main(argc - 1, argv + 1): "--mirelle" takes the
//       place of the program path (argument 0 is never examined). mirelle_main
//       itself handles a snapshot-worker switch that follows "--mirelle".
//
// Both take the process's arguments as wide strings (wmain, -municode), with
// argv[0] the program path (or "--mirelle") as main receives it.

namespace mirelle {

// The whole worker process: snapshot-worker route, then the normal run
// (--flow <hwnd> [--cancel-event <name>]) with the standard-input framing.
// Returns the process exit code: 0 run ended (whatever the transaction's
// status), 1 unexpected failure ("mirelle failed..." on stderr), 2 bad framing
// or cancel event, or the snapshot worker's own code.
int mirelle_main(int argc, wchar_t** argv);

// True when argv[1] is one of the six snapshot-worker switches (exact match).
bool is_snapshot_worker_switch(int argc, wchar_t** argv);

// The isolated snapshot worker: reads the focused input field into the named
// shared block and exits. Exit codes: 0 written, 2 missing arguments, 3 empty
// mapping name, 4 mapping not opened, 5 view not mapped, 6 unknown switch,
// 7 snapshot did not fit.
int run_snapshot_worker(int argc, wchar_t** argv);

}  // namespace mirelle
