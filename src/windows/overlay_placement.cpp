/*
 * Computes where overlay windows go, in physical pixels, and applies the result on the main
 * thread. Each stored placement gets a new revision, which travels with the posted work;
 * apply_overlay_frame drops work whose revision is no longer the stored one. Following the cursor
 * and resizing read, compute and store under one registry lock and post after it is released.
 * Logical size, margin and anchor are kept with each placement, so that a later move or resize can
 * start from them rather than from rounded pixels.
 */
#include "windows/overlay_placement.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/log.h"

namespace velmora::windows {
namespace {

constexpr std::string_view kTarget = "velmora_lib::windows::windows_overlay";
constexpr char kInvalidPlacement[] = "浮窗显示器或尺寸无效。";

bool positive(double value) { return std::isfinite(value) && value > 0; }

// Stream formatting keeps scales short in the log: 1.5 prints as 1.5, where std::to_string would
// give 1.500000.
std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Compares scale and work area, not an identity. A work area that changes on the same display, as
// when a taskbar moves, therefore counts as another monitor and causes a new placement.
bool same_monitor(const OverlayPlacement& placement, const MonitorArea& monitor) {
  return placement.scale_factor == monitor.scale_factor && placement.work_area == monitor.work_area;
}

using Entries = std::map<std::string, OverlayPlacementEntry>;

// The caller must hold the registry's lock. One counter serves all labels and is not reset when a
// label is forgotten, so a label placed again cannot match work posted for its earlier life.
std::uint64_t store_locked(Entries& entries, std::uint64_t& counter, const std::string& label,
                           const OverlayPlacement& placement) {
  const std::uint64_t revision = ++counter;
  entries[label] = {revision, placement};
  return revision;
}

Result<void> post_application(shell::Shell& shell, const std::string& label, std::uint64_t revision,
                              const OverlayPlacement& placement) {
  // Label and placement are copied into the closure, while the shell is captured by reference and
  // must outlive it. The result concerns the posting; failures while applying are logged by
  // apply_overlay_frame.
  return shell.run_on_main([&shell, label, revision, placement] {
    apply_overlay_frame(shell, label, revision, placement.work_area, placement.scale_factor, placement.frame);
  });
}

}  // namespace

std::string frame_text(const PhysicalFrame& frame) {
  return "PhysicalFrame { x: " + std::to_string(frame.x) + ", y: " + std::to_string(frame.y) +
         ", width: " + std::to_string(frame.width) + ", height: " + std::to_string(frame.height) + " }";
}

// The anchor is the point where the overlay's bottom centre goes. Work area units are physical and
// the margin logical, so for 1920 by 1040 at the origin, scale 1.5 and margin 32 it is (960, 1040
// + 48 = 1088). A positive margin thus reaches below the work area. Size and frame are filled in
// by compute_overlay_placement.
OverlayPlacement bottom_centre_placement(const MonitorArea& monitor, double margin) {
  OverlayPlacement placement;
  placement.work_area = monitor.work_area;
  placement.scale_factor = monitor.scale_factor;
  placement.margin = margin;
  placement.anchor_x = monitor.work_area.x + monitor.work_area.width * 0.5;
  placement.anchor_y = monitor.work_area.y + monitor.work_area.height + margin * monitor.scale_factor;
  return placement;
}

// Turns an anchor and a logical size into a frame. With the anchor (960, 1088), scale 1.5 and
// margin 32 in a 1920 by 1040 area, 400 by 100 becomes 600 by 150, left is 960 - 300 = 660 and top
// is 1088 - 150 = 938.
Result<OverlayPlacement> compute_overlay_placement(OverlayPlacement placement, double logical_width,
                                                   double logical_height) {
  const PhysicalFrame& area = placement.work_area;
  const double scale = placement.scale_factor;
  // Rejected before the clamps, which need an area of at least one pixel for their bounds to be in
  // order. The margin need only be finite and may be negative.
  if (area.width <= 0 || area.height <= 0 || !positive(scale) || !positive(logical_width) ||
      !positive(logical_height) || !std::isfinite(placement.margin)) {
    return make_error(ErrorCode::invalid_argument, kInvalidPlacement);
  }
  // std::round rounds halves away from zero.
  const double physical_width = std::round(logical_width * scale);
  const double physical_height = std::round(logical_height * scale);
  // At least one pixel and at most the work area. The upper limit also keeps left_max from falling
  // below the area's left edge, which the clamp of left relies on.
  const auto width = static_cast<std::int32_t>(std::clamp(physical_width, 1.0, static_cast<double>(area.width)));
  const auto height = static_cast<std::int32_t>(std::clamp(physical_height, 1.0, static_cast<double>(area.height)));
  const double left_max = static_cast<double>(area.x) + area.width - width;
  // A positive margin lets the overlay go that far below the work area. A negative one counts as 0
  // here, so top_max cannot fall below the area's top; it still raises the anchor.
  const double top_max = static_cast<double>(area.y) + area.height + std::max(placement.margin, 0.0) * scale - height;
  // Dividing by 2.0 keeps the half pixel of an odd width until the final rounding: 601 around 960
  // gives 659.5, which becomes 660.
  const double left = std::clamp(placement.anchor_x - width / 2.0, static_cast<double>(area.x), left_max);
  const double top = std::clamp(placement.anchor_y - height, static_cast<double>(area.y), top_max);
  placement.logical_width = logical_width;
  placement.logical_height = logical_height;
  placement.frame = {static_cast<std::int32_t>(std::round(left)), static_cast<std::int32_t>(std::round(top)), width,
                     height};
  return placement;
}

Result<std::variant<PlacementUnchanged, OverlayPlacement>> replace_placement_for_monitor(
    const OverlayPlacement& placement, const MonitorArea& monitor) {
  using Answer = std::variant<PlacementUnchanged, OverlayPlacement>;
  if (same_monitor(placement, monitor)) return Answer(PlacementUnchanged{});
  // Margin and logical size carry over, but the anchor is built anew at the bottom centre, since
  // the old one is in the other monitor's coordinates. The physical size then follows the new
  // scale.
  auto moved = compute_overlay_placement(bottom_centre_placement(monitor, placement.margin), placement.logical_width,
                                         placement.logical_height);
  if (!moved.has_value()) return moved.error();
  return Answer(std::move(moved).value());
}

OverlayPlacementRegistry& OverlayPlacementRegistry::instance() {
  static OverlayPlacementRegistry registry;
  return registry;
}

std::optional<OverlayPlacementEntry> OverlayPlacementRegistry::entry(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(label);
  if (found == entries_.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is gone while others store or forget.
  return found->second;
}

std::uint64_t OverlayPlacementRegistry::store(const std::string& label, const OverlayPlacement& placement) {
  std::lock_guard lock(mutex_);
  return store_locked(entries_, revision_, label, placement);
}

void OverlayPlacementRegistry::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Work already posted for this label finds no entry when it runs and is dropped, so a forgotten
  // overlay is not moved afterwards.
  entries_.erase(label);
}

std::atomic<std::uint64_t>& overlay_display_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Result<void> register_overlay_placement(shell::Shell& shell, const std::string& label,
                                        const OverlayPlacement& placement) {
  // Stored before posting, because the posted work looks its revision up in the registry.
  const std::uint64_t revision = OverlayPlacementRegistry::instance().store(label, placement);
  return post_application(shell, label, revision, placement);
}

Result<void> follow_cursor_monitor(shell::Shell& shell, const std::string& label, std::uint64_t generation,
                                   const MonitorArea& monitor) {
  struct Step {
    std::optional<Error> error;
    std::optional<OverlayPlacementEntry> stored;
  };
  // The common case (same monitor) is one lock and one comparison.
  Step step = OverlayPlacementRegistry::instance().locked([&](Entries& entries, std::uint64_t& counter) -> Step {
    auto found = entries.find(label);
    // No entry means that the overlay is not placed. A changed generation means that the monitor
    // was read before a display change, so it is ignored rather than stored.
    if (found == entries.end() || overlay_display_generation().load() != generation) return {};
    auto replaced = replace_placement_for_monitor(found->second.placement, monitor);
    if (!replaced.has_value()) return {replaced.error(), std::nullopt};
    auto* moved = std::get_if<OverlayPlacement>(&replaced.value());
    if (moved == nullptr) return {};
    // Stored under the same lock as the lookup, so no other placement of this label can slip in
    // between and be overwritten.
    const std::uint64_t revision = store_locked(entries, counter, label, *moved);
    return {std::nullopt, OverlayPlacementEntry{revision, *moved}};
  });
  if (step.error) return *step.error;
  if (!step.stored) return {};
  // Posted outside the lock, since apply_overlay_frame takes the registry's lock itself.
  return post_application(shell, label, step.stored->revision, step.stored->placement);
}

Result<void> resize_overlay_placement(shell::Shell& shell, const std::string& label,
                                      const std::optional<OverlayPlacement>& snapshot, const MonitorArea& monitor,
                                      double logical_width, double logical_height) {
  struct Step {
    std::optional<Error> error;
    std::optional<OverlayPlacementEntry> stored;
  };
  Step step = OverlayPlacementRegistry::instance().locked([&](Entries& entries, std::uint64_t& counter) -> Step {
    auto found = entries.find(label);
    OverlayPlacement base;
    if (found != entries.end()) {
      const OverlayPlacement& stored = found->second.placement;
      // The stored placement has another scale or work area than the caller saw, or appeared after
      // the caller looked. The monitor argument may then be out of date, so the stored placement
      // wins.
      const bool moved_since_snapshot =
          !snapshot || stored.scale_factor != snapshot->scale_factor || !(stored.work_area == snapshot->work_area);
      base = moved_since_snapshot || same_monitor(stored, monitor) ? stored
                                                                   : bottom_centre_placement(monitor, stored.margin);
    } else if (snapshot) {
      // Placed when the caller looked and forgotten since (a hide): nothing to resize.
      return {};
    } else {
      // No entry and no snapshot: this is the first placement, at the bottom centre with a margin
      // of 32 logical pixels.
      base = bottom_centre_placement(monitor, 32);
    }
    // With a kept anchor the overlay grows upwards from its bottom centre: at scale 1.5 and anchor
    // y 1088, going from 100 to 200 high moves top from 938 to 788.
    auto computed = compute_overlay_placement(base, logical_width, logical_height);
    if (!computed.has_value()) return {computed.error(), std::nullopt};
    const std::uint64_t revision = store_locked(entries, counter, label, computed.value());
    return {std::nullopt, OverlayPlacementEntry{revision, computed.value()}};
  });
  if (step.error) return *step.error;
  if (!step.stored) return {};
  return post_application(shell, label, step.stored->revision, step.stored->placement);
}

void forget_overlay_placement(const std::string& label) { OverlayPlacementRegistry::instance().forget(label); }

void apply_overlay_frame(shell::Shell& shell, const std::string& label, std::uint64_t revision,
                         const PhysicalFrame& work_area, double scale_factor, const PhysicalFrame& frame) {
  auto current = OverlayPlacementRegistry::instance().entry(label);
  // Superseded or forgotten work ends silently. If revisions 7 and 8 of one label are both queued,
  // 7 finds 8 stored and returns, and only 8 moves the window.
  if (!current || current->revision != revision) return;
  const std::string scope = "[window][overlay] label=" + label + " revision=" + std::to_string(revision);
  auto failed = [&](const Error& error) { core::log_error(kTarget, scope + " physical placement failed: " + error.message); };
  if (auto handle = shell.native_handle(label); !handle.has_value()) return failed(handle.error());
  // Read before and after the move for the log only; an unreadable DPI is printed as 0 and does
  // not stop the placement.
  const auto previous_dpi = shell.window_dpi(label);
  auto applied = apply_physical_frame(shell, label, frame);
  if (!applied.has_value()) return failed(applied.error());
  const auto applied_dpi = shell.window_dpi(label);
  const auto dpi = [](const Result<std::uint32_t>& value) {
    return value.has_value() ? std::to_string(value.value()) : std::string("0");
  };
  core::log_info(kTarget, scope + " units=physical targetScale=" + number(scale_factor) + " previousDpi=" +
                             dpi(previous_dpi) + " appliedDpi=" + dpi(applied_dpi) + " workArea=" +
                             frame_text(work_area) + " requested=" + frame_text(frame) +
                             " applied=" + frame_text(applied.value()));
}

Result<PhysicalFrame> apply_physical_frame(shell::Shell& shell, const std::string& label, const PhysicalFrame& frame) {
  PhysicalFrame applied;
  // Sets the frame and reads it back, since a successful call does not prove that the window took
  // it. A mismatch gets one more try, while a failing call returns its error at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto set = shell.set_native_frame(label, frame); !set.has_value()) return set.error();
    auto read = shell.native_frame(label);
    if (!read.has_value()) return read.error();
    applied = read.value();
    if (applied == frame) return applied;
  }
  // Both tries missed; the message carries the wanted frame and the last one read, so the log
  // shows how they differ.
  return make_error(ErrorCode::io_failed, "requested=" + frame_text(frame) + " applied=" + frame_text(applied));
}

}  // namespace velmora::windows
