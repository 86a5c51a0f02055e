#pragma once

// The two shapes of the worker, both from one folder (a fixture reader is
// started from the sibling program): mirelle.exe <args> and
// travik.exe --mirelle <args>.

#include <string>
#include <utility>
#include <vector>

#include "tests/helpers/child_process.h"

namespace mirelle::testing {

using namespace velmora::wine_testing;

enum class Shape { mirelle, travik };

inline const char* shape_name(Shape shape) { return shape == Shape::mirelle ? "mirelle" : "travik"; }

inline std::wstring shape_program(Shape shape) {
  return windows_path(std::string(HELPER_PAIR_DIR) + (shape == Shape::mirelle ? "/mirelle.exe" : "/travik.exe"));
}

// The worker tests' detached child of the program in that shape.
inline ChildOptions shape_arguments(Shape shape, std::vector<std::wstring> arguments) {
  if (shape == Shape::travik) arguments.insert(arguments.begin(), L"--mirelle");
  return detached_child(std::move(arguments));
}

}  // namespace mirelle::testing
