#pragma once

// Placement of the overlay windows (recorder, hot-word toast, island notice):
// the arithmetic that puts a logical size on a monitor's work area around an
// anchor, in physical pixels, and a process-wide registry of the last
// placement per window label with a revision number.
//
// Every placement is stored first and applied afterwards on the main thread;
// an application whose revision has been overtaken (a newer placement or a
// removal) does nothing, so the newest placement always has the last word.
//
// Lock: the registry's one mutex is held for the look-up, the revision step
// and the map update only: never across a shell call, a post to the main
// thread or a native call, so work that runs at once on the main thread can
// take it again.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "shell/shell.h"

namespace velmora::windows {

using shell::PhysicalFrame;

// "PhysicalFrame { x: 772, y: 826, width: 377, height: 246 }".
std::string frame_text(const PhysicalFrame& frame);

struct MonitorArea {
  PhysicalFrame work_area;
  double scale_factor = 1.0;  // physical pixels per logical pixel
};

struct OverlayPlacement {
  double logical_width = 0;
  double logical_height = 0;
  PhysicalFrame frame;
  PhysicalFrame work_area;
  double scale_factor = 1.0;
  double anchor_x = 0;  // physical pixels
  double anchor_y = 0;
  // Logical pixels: how far below the work area's bottom edge the window's
  // bottom edge may reach (a negative margin lifts it and widens nothing).
  double margin = 0;
};

struct OverlayPlacementEntry {
  std::uint64_t revision = 0;
  OverlayPlacement placement;
};

// The work area's bottom centre, `margin` logical pixels below its bottom edge.
OverlayPlacement bottom_centre_placement(const MonitorArea& monitor, double margin);

// Fills logical size and frame; "浮窗显示器或尺寸无效。" for an empty work
// area, a scale or size that is not a finite positive number, or a margin
// that is not finite.
Result<OverlayPlacement> compute_overlay_placement(OverlayPlacement placement, double logical_width,
                                                   double logical_height);

struct PlacementUnchanged {};
// Unchanged when the monitor is the stored one, else the stored size and
// margin recomputed at the bottom centre of the new monitor.
Result<std::variant<PlacementUnchanged, OverlayPlacement>> replace_placement_for_monitor(
    const OverlayPlacement& placement, const MonitorArea& monitor);

class OverlayPlacementRegistry {
 public:
  static OverlayPlacementRegistry& instance();

  std::optional<OverlayPlacementEntry> entry(const std::string& label) const;
  // Stores under the next revision and answers that revision.
  std::uint64_t store(const std::string& label, const OverlayPlacement& placement);
  void forget(const std::string& label);
  // Runs work(entries, revision counter) under the lock; `work` must not
  // call the shell.
  template <typename F>
  auto locked(F&& work) {
    std::lock_guard lock(mutex_);
    return work(entries_, revision_);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t revision_ = 0;
  std::map<std::string, OverlayPlacementEntry> entries_;
};

// Ends the recorder's follow-cursor task when it changes.
std::atomic<std::uint64_t>& overlay_display_generation();

// Stores the placement and posts its application to the main thread; a
// refused post is the error (the entry stays).
Result<void> register_overlay_placement(shell::Shell& shell, const std::string& label,
                                        const OverlayPlacement& placement);
// One step of the recorder's follow-cursor task: re-places the window when
// the monitor under the cursor is another one. Nothing happens for a window
// without entry or a generation that is no longer current.
Result<void> follow_cursor_monitor(shell::Shell& shell, const std::string& label, std::uint64_t generation,
                                   const MonitorArea& monitor);
// A new logical size for a placed (or, without snapshot, a never placed) window.
Result<void> resize_overlay_placement(shell::Shell& shell, const std::string& label,
                                      const std::optional<OverlayPlacement>& snapshot, const MonitorArea& monitor,
                                      double logical_width, double logical_height);
void forget_overlay_placement(const std::string& label);

// Main thread: applies the frame when `revision` is still the stored one.
void apply_overlay_frame(shell::Shell& shell, const std::string& label, std::uint64_t revision,
                         const PhysicalFrame& work_area, double scale_factor, const PhysicalFrame& frame);
// Two attempts at most; a window that keeps another frame ends in
// "requested=… applied=…".
Result<PhysicalFrame> apply_physical_frame(shell::Shell& shell, const std::string& label, const PhysicalFrame& frame);

}  // namespace velmora::windows
