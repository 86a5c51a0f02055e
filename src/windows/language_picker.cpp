/*
 * Places, shows and answers for the picker window. open_language_picker posts show_language_picker
 * to the main thread and blocks on its result; the show validates the request, finds the display
 * under the anchor, computes a position in logical pixels and hands the shell a physical one. The
 * window is positioned before it is shown, and focused before its page gets the open event. A
 * choice comes back through select_target_language, which hides the picker and then tells the
 * source window. The focus hook is installed separately and hides the picker when it loses
 * activation.
 */
#include "windows/language_picker.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/text.h"
#include "core/log.h"
#include "windows/window_set.h"

namespace velmora::json {
template <>
struct Record<windows::LanguagePickerAnchor> {
  static constexpr std::string_view name = "LanguagePickerAnchor";
  // All six are required, so an anchor lacking one is not filled from the struct's zero defaults.
  // Keep the order equal to the struct's, since the array form is read by position.
  static constexpr auto fields = std::make_tuple(required("x", &windows::LanguagePickerAnchor::x),
                                                 required("y", &windows::LanguagePickerAnchor::y),
                                                 required("width", &windows::LanguagePickerAnchor::width),
                                                 required("height", &windows::LanguagePickerAnchor::height),
                                                 required("targetLanguage", &windows::LanguagePickerAnchor::target_language),
                                                 required("surface", &windows::LanguagePickerAnchor::surface));
};
}  // namespace velmora::json

namespace velmora::windows {

VELMORA_JSON_RECORD(LanguagePickerAnchor)

namespace {

constexpr std::string_view kWindowsTarget = "velmora_lib::windows";
constexpr std::string_view kHookTarget = "velmora_lib::windows_language_picker";
constexpr char kPickerMissing[] = "语种选择窗口尚未创建。";

bool is_source_window(std::string_view label) {
  return label == kMainLabel || label == kSettingsLabel || label == kRecorderLabel;
}

bool is_surface(std::string_view surface) {
  return surface == "home" || surface == "onboarding" || surface == "settings" || surface == "recorder";
}

Error fail(const char* text) { return make_error(ErrorCode::invalid_argument, text); }

// Left and top edges belong to the monitor, right and bottom ones do not, so a point on the border
// of two neighbours matches one of them: with displays at 0 to 1920 and from 1920 on, x = 1920
// falls in the second.
bool contains(const shell::Monitor& monitor, double x, double y) {
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + double(monitor.size.width) &&
         y < monitor.position.y + double(monitor.size.height);
}

}  // namespace

std::optional<std::string> valid_target_language(std::string_view text) {
  const auto trimmed = text::trim_white_space(text);
  // The limit applies after trimming, so outer blanks do not count, and it counts scalars rather
  // than bytes, so a name in Chinese gets as many characters as one in Latin letters.
  if (trimmed.empty() || text::count_scalars(trimmed) > kMaxTargetLanguageScalars) return std::nullopt;
  return std::string(trimmed);
}

// Solves each axis on its own. For a "home" anchor at (800, 100) sized 200 by 40 in a 1920 by 1040
// area at the origin, x is 800 + 100 - 225 = 675 and y is 100 + 40 + 8 = 148.
LogicalPoint language_picker_placement(const LogicalRect& anchor, std::string_view surface, const LogicalRect& area) {
  LogicalPoint at;
  // Settings lines up the right edges of picker and control; the other surfaces centre the picker
  // on the control.
  const double preferred_x =
      surface == "settings" ? anchor.x + anchor.width - kPickerWidth : anchor.x + anchor.width * 0.5 - kPickerWidth / 2;
  // std::clamp is undefined when its lower bound exceeds its upper one, so it is used only when
  // the area holds the picker and both margins, that is from 450 + 16 = 466 wide.
  if (area.x + area.width - kPickerWidth - kPickerMargin >= area.x + kPickerMargin) {
    at.x = std::clamp(preferred_x, area.x + kPickerMargin, area.x + area.width - kPickerWidth - kPickerMargin);
  } else {
    // Too narrow for margins: centre instead. A 460 wide area gives an offset of 5; below 450 the
    // offset stays 0, so the left edge remains in view and the right one overflows.
    at.x = area.x + std::max((area.width - kPickerWidth) * 0.5, 0.0);
  }
  if (area.y + area.height - kPickerHeight - kPickerMargin >= area.y + kPickerMargin) {
    const double below = anchor.y + anchor.height + kPickerMargin;
    // Flips above the control when the space below is short. In a 1040 high area, a control at y
    // 900 and 40 high would need 948 + 490 + 8 = 1446, so the picker goes to 900 - 8 - 490 = 402.
    // If there is no room above either, the clamp below pulls it back into the area, where it may
    // cover the control.
    const double preferred_y =
        below + kPickerHeight + kPickerMargin > area.y + area.height ? anchor.y - kPickerMargin - kPickerHeight : below;
    at.y = std::clamp(preferred_y, area.y + kPickerMargin, area.y + area.height - kPickerHeight - kPickerMargin);
  } else {
    at.y = area.y + std::max((area.height - kPickerHeight) * 0.5, 0.0);
  }
  return at;
}

Result<void> show_language_picker(shell::Shell& shell, const std::string& source, const LanguagePickerAnchor& anchor) {
  if (!is_source_window(source)) return fail("当前窗口不能打开语种选择器。");
  if (!is_surface(anchor.surface)) return fail("未知的语种选择器入口。");
  // The finite checks are needed besides the size checks: NaN compares false with <= 0 and would
  // otherwise reach the clamping and rounding.
  if (!std::isfinite(anchor.x) || !std::isfinite(anchor.y) || !std::isfinite(anchor.width) ||
      !std::isfinite(anchor.height) || anchor.width <= 0 || anchor.height <= 0) {
    return fail("语种选择器锚点无效。");
  }
  const auto language = valid_target_language(anchor.target_language);
  if (!language) return fail("翻译目标语种无效。");
  if (!shell.has_window(kLanguagePickerLabel)) return make_error(ErrorCode::not_found, kPickerMissing);

  auto source_state = shell.window_state(source);
  if (!source_state.has_value()) return source_state.error();
  // Window positions are physical, anchors logical. Dividing by the source's scale puts both on
  // one footing: an outer x of 300 at scale 1.5 is 200, so an anchor x of 40 becomes 240 on the
  // screen.
  const double s = source_state.value().scale_factor;
  const double ax = anchor.x + source_state.value().outer_position.x / s;
  const double ay = anchor.y + source_state.value().outer_position.y / s;

  auto monitors = shell.monitors();
  if (!monitors.has_value()) return monitors.error();
  auto picker_state = shell.window_state(kLanguagePickerLabel);
  if (!picker_state.has_value()) return picker_state.error();
  // The shell looks displays up in physical pixels: the anchor's centre is
  // converted with the source window's scale first.
  const double cx = (ax + anchor.width * 0.5) * s;
  const double cy = (ay + anchor.height * 0.5) * s;
  // Points into the monitors result, which must therefore stay alive until the placement is done.
  const shell::Monitor* display = nullptr;
  for (const auto& monitor : monitors.value()) {
    if (contains(monitor, cx, cy)) {
      display = &monitor;
      break;
    }
  }
  // The anchor's centre can lie on no display, for instance when its window hangs over a screen
  // edge; the display holding the picker's present top-left corner serves instead.
  if (display == nullptr) {
    const auto& now = picker_state.value().outer_position;
    for (const auto& monitor : monitors.value()) {
      if (contains(monitor, now.x, now.y)) {
        display = &monitor;
        break;
      }
    }
  }
  if (display == nullptr) return make_error(ErrorCode::not_found, "无法确定语种选择窗口所在显示器。");

  // The target display's own scale is used both ways. A work area starting at physical x 1920 with
  // scale 1.25 starts at logical 1536; the margin makes it 1544, which goes back as 1930.
  const double ds = display->scale_factor;
  const LogicalRect area{display->work_area_position.x / ds, display->work_area_position.y / ds,
                         display->work_area_size.width / ds, display->work_area_size.height / ds};
  const LogicalPoint at = language_picker_placement({ax, ay, anchor.width, anchor.height}, anchor.surface, area);
  const shell::PhysicalPosition position{static_cast<std::int32_t>(std::lround(at.x * ds)),
                                         static_cast<std::int32_t>(std::lround(at.y * ds))};
  // Moved while still hidden, so that it does not appear at its former place first.
  if (auto placed = shell.set_position(kLanguagePickerLabel, position); !placed.has_value()) return placed;
  if (auto shown = shell.show(kLanguagePickerLabel); !shown.has_value()) return shown;

  if (auto handle = shell.native_handle(kLanguagePickerLabel); !handle.has_value()) return handle.error();
  // A successful show call is not taken as proof. If the window is still not visible, it is pushed
  // once more natively; that call's result is ignored because the second visibility query decides.
  auto visible = shell.is_visible(kLanguagePickerLabel);
  if (!visible.has_value() || !visible.value()) {
    (void)shell.set_native_topmost_visible(kLanguagePickerLabel, true);
    visible = shell.is_visible(kLanguagePickerLabel);
    if (!visible.has_value() || !visible.value()) return make_error(ErrorCode::io_failed, "语种选择窗口未能显示。");
  }
  // Losing activation is what dismisses the picker, so one that never got focus could stay open.
  // It is hidden again, and the focus error is returned whatever the hiding gives.
  if (auto focused = shell.set_focus(kLanguagePickerLabel); !focused.has_value()) {
    (void)shell.hide(kLanguagePickerLabel);
    return focused;
  }
  // Read for the log line only; a picker reported as unfocused does not fail the show.
  auto focus = shell.window_state(kLanguagePickerLabel);
  const bool has_focus = focus.has_value() && focus.value().focused;
  core::log_info(kWindowsTarget, std::string("[window][language-picker] action=show focused=") +
                                    (has_focus ? "true" : "false"));
  nlohmann::ordered_json payload;
  // The trimmed value goes out, not the caller's raw text.
  payload["targetLanguage"] = *language;
  payload["sourceWindow"] = source;
  payload["surface"] = anchor.surface;
  if (auto sent = shell.emit_to(kLanguagePickerLabel, kLanguagePickerOpenEvent, payload.dump()); !sent.has_value()) {
    (void)shell.hide(kLanguagePickerLabel);
    return sent;
  }
  return {};
}

Result<void> open_language_picker(shell::Shell& shell, const std::string& source, const LanguagePickerAnchor& anchor) {
  // Shared because std::promise can only be moved; the shared_ptr keeps the closure copyable. The
  // future must be taken before the pointer is moved into the closure. Source and anchor are
  // copied in, while the shell is held by reference and must outlive the posted work.
  auto reply = std::make_shared<std::promise<Result<void>>>();
  auto answer = reply->get_future();
  // Only the closure holds the promise: a closure dropped unrun breaks it,
  // and the wait below learns so instead of waiting for ever.
  auto posted = shell.run_on_main([&shell, source, anchor, reply = std::move(reply)] {
    reply->set_value(show_language_picker(shell, source, anchor));
  });
  if (!posted.has_value()) {
    return make_error(ErrorCode::unavailable, "无法调度语种选择窗口：" + posted.error().message);
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The closure was dropped unrun: its promise went without an answer.
    return make_error(ErrorCode::unavailable, "语种选择窗口显示任务意外中断。");
  }
}

Result<void> hide_language_picker(shell::Shell& shell) {
  if (!shell.has_window(kLanguagePickerLabel)) return make_error(ErrorCode::not_found, kPickerMissing);
  return shell.hide(kLanguagePickerLabel);
}

// Both arguments are checked before anything changes, so a bad request leaves the picker open. If
// hiding fails, the source window is not told of the choice.
Result<void> select_target_language(shell::Shell& shell, const std::string& target_language,
                                    const std::string& source_window) {
  const auto language = valid_target_language(target_language);
  if (!language) return fail("翻译目标语种无效。");
  if (!is_source_window(source_window)) return fail("未知的语种选择器来源窗口。");
  if (auto hidden = hide_language_picker(shell); !hidden.has_value()) return hidden;
  // By now the picker is hidden, so a failed emit is logged and the call still succeeds.
  if (auto sent = shell.emit_to(source_window, kLanguagePickerSelectedEvent, nlohmann::json(*language).dump());
      !sent.has_value()) {
    core::log_warn(kWindowsTarget, "failed to emit " + std::string(kLanguagePickerSelectedEvent) + " to " +
                                      source_window + ": " + sent.error().message);
  }
  return {};
}

Result<void> install_language_picker_focus_hook(shell::Shell& shell) {
  // The first callback only logs the native hide; the second brings the shell's own state into
  // line. Both outlive this call, so the captured shell must live as long as the hook.
  auto installed = shell.hide_on_deactivation(
      kLanguagePickerLabel,
      [] { core::log_info(kHookTarget, "[window][language-picker] action=hide source=native reason=deactivated"); },
      [&shell] {
        if (auto hidden = shell.hide(kLanguagePickerLabel); !hidden.has_value()) {
          core::log_warn(kHookTarget, "[window][language-picker] failed to synchronize hidden state: " +
                                         hidden.error().message);
        }
      });
  if (!installed.has_value()) {
    // The original error code is kept and only the message gains a prefix, so callers can still
    // tell causes apart.
    return make_error(installed.error().code, "无法配置语种弹窗原生失焦行为：" + installed.error().message);
  }
  return {};
}

}  // namespace velmora::windows
