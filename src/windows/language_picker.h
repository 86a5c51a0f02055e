#pragma once

// The language picker: a small window in which the user chooses the
// translation target language. A source window ("main", "settings",
// "recorder") passes the rectangle of the control that was clicked; the
// picker is placed next to it inside the work area of the display under it,
// shown, focused and told what to show. It goes as soon as it loses
// activation (hidden natively at once, the shell's state following from the
// event loop), and when a language is chosen the choice goes back to the
// source window, whose page applies it. No setting changes here.
//
// Threads: the show runs on the main thread as one piece of work whose
// answer the asking task waits for; the picker keeps no state, so no lock
// is taken.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"
#include "shell/shell.h"
#include "state/registry.h"

namespace velmora::windows {

inline constexpr char kLanguagePickerOpenEvent[] = "language-picker:open";
inline constexpr char kLanguagePickerSelectedEvent[] = "language-picker:selected";
inline constexpr double kPickerWidth = 450;
inline constexpr double kPickerHeight = 490;
inline constexpr double kPickerMargin = 8;
inline constexpr std::size_t kMaxTargetLanguageScalars = 64;

// Logical pixels relative to the source window's outer top-left corner; a
// JSON object or the array of the six values in this order.
struct LanguagePickerAnchor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string target_language;
  std::string surface;
  friend bool operator==(const LanguagePickerAnchor&, const LanguagePickerAnchor&) = default;
};
VELMORA_JSON_DECLARE(LanguagePickerAnchor)

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

// The picker's top-left corner for an anchor (screen, logical pixels) of
// `surface` inside the work area `area` (logical pixels).
LogicalPoint language_picker_placement(const LogicalRect& anchor, std::string_view surface, const LogicalRect& area);

// The trimmed language, or none when it is empty or longer than 64 scalars.
std::optional<std::string> valid_target_language(std::string_view text);

// Main thread: the checks in order, then placement, show, focus and the
// page's open event.
Result<void> show_language_picker(shell::Shell& shell, const std::string& source, const LanguagePickerAnchor& anchor);
// From any thread: the show as one piece of main-thread work, waited for.
Result<void> open_language_picker(shell::Shell& shell, const std::string& source, const LanguagePickerAnchor& anchor);
Result<void> hide_language_picker(shell::Shell& shell);
Result<void> select_target_language(shell::Shell& shell, const std::string& target_language,
                                    const std::string& source_window);
// Right after the window exists: its loss of activation hides it at once.
Result<void> install_language_picker_focus_hook(shell::Shell& shell);

}  // namespace velmora::windows
