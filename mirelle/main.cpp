// mirelle.exe: one clipboard transaction per run. Everything lives in the
// worker library, which travik.exe runs too (behind --mirelle).
#include "worker/entry.h"

int wmain(int argc, wchar_t** argv) { return mirelle::mirelle_main(argc, argv); }
