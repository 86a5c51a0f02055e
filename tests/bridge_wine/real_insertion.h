#pragma once

// One insertion through the real mirelle.exe under Wine, as dictation
// completion runs it: the worker's cancel event and foreground check through
// the Win32 host, and worker_test_target.exe as the application in front,
// reading the clipboard as soon as the paste chord lands. Shared by the
// bridge's Wine test and its benchmark.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "mirelle/worker_lines.h"

namespace velmora::native_helper::testing {

struct RealInsertionPrograms {
  std::string host;     // velmora_win32_host.exe
  std::string mirelle;  // mirelle.exe
  std::string target;   // worker_test_target.exe
};

struct RealInsertion {
  mirelle::PasteDelivery delivery;
  double whole_ms = 0;      // the insertion call, worker start to outcome
  std::string target_read;  // the target's "read <format> <hex>" line
  std::size_t paste_dispatched_events = 0;
  std::vector<std::string> notices;
};

// `resources` is a folder of the caller's, given the worker's link.
Result<RealInsertion> run_real_insertion(const RealInsertionPrograms& programs, const std::filesystem::path& resources,
                                         const std::string& text);

std::string utf16le_hex(const std::u16string& text);

}  // namespace velmora::native_helper::testing
