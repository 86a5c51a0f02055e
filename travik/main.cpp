#include "travik/program.h"

// Wide arguments (-municode): the worker entry points take the vector as
// the system gives it.
int wmain(int argc, wchar_t** argv) { return travik::run_program(argc, argv); }
