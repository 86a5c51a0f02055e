#pragma once

// The application a dictation writes into: the program of the window in
// front, "com.velmora" when it is one of velmora's own windows, or the empty
// text when it cannot be told. velmora's windows are not Win32 windows: the
// shell says when one of them is active, and only otherwise is the Win32
// host asked.
//
// The tracker keeps the last application in front other than velmora, so a
// dictation started from velmora's own window can still be attributed to
// the application the user came from. It skips its passes while a
// dictation is connecting, recording or processing. Before its first pass
// it asks the host once, so that the host is running when a dictation starts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/win32_host.h"
#include "records/payload_enums.h"

namespace velmora::text_input {

inline constexpr std::string_view kOwnApplicationId = "com.velmora";

struct ForegroundSource {
  std::function<bool()> own_window_active;
  std::function<Result<std::optional<platform::ForegroundWindow>>()> foreground_window;
  std::function<Result<std::string>(std::uint32_t process_id)> image_path;
};

// Never fails: every failure is the empty text.
std::string capture_foreground_target(const ForegroundSource& source);

struct TrackerNeighbours {
  std::function<records::RecorderStatus()> recorder_status;
  std::function<void(const std::string& name)> store_last_external_application;
  // False ends the tracker (the program's runs until the process ends).
  std::function<bool(std::chrono::milliseconds)> sleep_for;
};

void track_foreground_application(const ForegroundSource& source, const TrackerNeighbours& neighbours,
                                  std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace velmora::text_input
