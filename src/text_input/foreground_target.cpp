#include "text_input/foreground_target.h"

#include "common/text.h"

namespace velmora::text_input {

std::string capture_foreground_target(const ForegroundSource& source) {
  if (source.own_window_active()) return std::string(kOwnApplicationId);
  auto foreground = source.foreground_window();
  if (!foreground.has_value() || !foreground.value().has_value() || foreground.value()->process_id == 0) return {};
  auto path = source.image_path(foreground.value()->process_id);
  if (!path.has_value()) return {};
  const std::string& full = path.value();
  const auto separator = full.find_last_of("\\/");
  std::string name = separator == std::string::npos ? full : full.substr(separator + 1);
  if (!text::is_valid_utf8(name)) return {};
  return name;
}

void track_foreground_application(const ForegroundSource& source, const TrackerNeighbours& neighbours,
                                  std::chrono::milliseconds interval) {
  // The Win32 host is a Wine program, started on its first request, and Wine
  // takes tens of milliseconds to load it and to answer a first image-path
  // query: asked here, at start, the first dictation's target is read from a
  // host that answers at once. What it answers is not kept: the passes below
  // decide what the last application was.
  if (auto front = source.foreground_window(); front.has_value() && front.value().has_value()) {
    (void)source.image_path(front.value()->process_id);
  }
  while (neighbours.sleep_for(interval)) {
    using records::RecorderStatus;
    const RecorderStatus status = neighbours.recorder_status();
    if (status == RecorderStatus::connecting || status == RecorderStatus::recording ||
        status == RecorderStatus::processing) {
      continue;  // a running dictation keeps its target
    }
    const std::string name = capture_foreground_target(source);
    if (!name.empty() && name != kOwnApplicationId) neighbours.store_last_external_application(name);
  }
}

}  // namespace velmora::text_input
