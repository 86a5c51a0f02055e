#include "worker/window_message_automation.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/win32_support.h"

namespace mirelle {
namespace {

// The bound every message to another program's window keeps: a hung window
// costs a reading 100 ms, never the thread.
constexpr UINT kMessageTimeoutMs = 100;
constexpr UINT kMessageFlags = SMTO_ABORTIFHUNG | SMTO_BLOCK;
// A longer text is answered unknown rather than cut: the reader takes the
// value's length as the field's full length.
constexpr DWORD_PTR kMaxTextUnits = 4u << 20;
// The runtime id UI Automation gives a window's own element: 42 and the
// handle.
constexpr std::int32_t kWindowRuntimeIdTag = 42;

enum class WindowKind { edit, rich_edit, static_text, button, other };

bool same_ignoring_case(std::wstring_view one, std::wstring_view other) {
  return one.size() == other.size() && CompareStringOrdinal(one.data(), static_cast<int>(one.size()), other.data(),
                                                            static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
}

WindowKind kind_of(HWND window) {
  wchar_t name[64] = {};
  const int length = GetClassNameW(window, name, 64);
  if (length <= 0) return WindowKind::other;
  const std::wstring_view class_name(name, static_cast<std::size_t>(length));
  if (same_ignoring_case(class_name, L"Edit")) return WindowKind::edit;
  for (const wchar_t* rich : {L"RichEdit", L"RichEdit20W", L"RichEdit20A", L"RICHEDIT50W"}) {
    if (same_ignoring_case(class_name, rich)) return WindowKind::rich_edit;
  }
  if (same_ignoring_case(class_name, L"Static")) return WindowKind::static_text;
  if (same_ignoring_case(class_name, L"Button")) return WindowKind::button;
  return WindowKind::other;
}

bool is_edit_kind(WindowKind kind) { return kind == WindowKind::edit || kind == WindowKind::rich_edit; }

bool is_top_level(HWND window) {
  const HWND parent = GetAncestor(window, GA_PARENT);
  return parent == nullptr || parent == GetDesktopWindow();
}

std::optional<LONG_PTR> style_of(HWND window) {
  if (!IsWindow(window)) return std::nullopt;
  SetLastError(0);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  if (style == 0 && GetLastError() != 0) return std::nullopt;
  // Read again after the read: a window destroyed meanwhile says nothing.
  if (!IsWindow(window)) return std::nullopt;
  return style;
}

std::optional<bool> style_bit(HWND window, LONG_PTR bit) {
  const std::optional<LONG_PTR> style = style_of(window);
  if (!style) return std::nullopt;
  return (*style & bit) != 0;
}

std::optional<std::u16string> read_window_text(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, kMessageFlags, kMessageTimeoutMs, &length)) {
    return std::nullopt;
  }
  if (length > kMaxTextUnits) return std::nullopt;
  // WM_GETTEXTLENGTH may count more than WM_GETTEXT copies (a DBCS text), never less.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()),
                           kMessageFlags, kMessageTimeoutMs, &copied)) {
    return std::nullopt;
  }
  // A window destroyed while it answered has copied nothing we could trust.
  if (!IsWindow(window) || copied > length) return std::nullopt;
  text.resize(static_cast<std::size_t>(copied));
  return std::u16string(as_u16(text));
}

class WindowValuePattern final : public AutomationValuePattern {
 public:
  explicit WindowValuePattern(HWND window) : window_(window) {}
  std::optional<std::u16string> value() override {
    // A password box's text is never handed out, as UI Automation refuses it too.
    const std::optional<bool> password = style_bit(window_, ES_PASSWORD);
    if (!password || *password) return std::nullopt;
    return read_window_text(window_);
  }
  std::optional<bool> is_read_only() override { return style_bit(window_, ES_READONLY); }

 private:
  HWND window_;
};

class WindowElement final : public AutomationElement {
 public:
  explicit WindowElement(HWND window) : window_(window), kind_(kind_of(window)) {}
  HWND window() const { return window_; }

  std::optional<bool> is_enabled() override {
    if (!IsWindow(window_)) return std::nullopt;
    // A disabled ancestor keeps every window inside it from input.
    for (HWND at = window_; at != nullptr && at != GetDesktopWindow(); at = GetAncestor(at, GA_PARENT)) {
      if (!IsWindowEnabled(at)) return IsWindow(window_) ? std::optional<bool>(false) : std::nullopt;
    }
    return IsWindow(window_) ? std::optional<bool>(true) : std::nullopt;
  }
  std::optional<bool> is_password() override {
    if (is_edit_kind(kind_)) return style_bit(window_, ES_PASSWORD);
    // Only an edit control hides its text; a window of another class may
    // draw a password box of its own, except the ones known not to.
    if (!IsWindow(window_)) return std::nullopt;
    if (kind_ == WindowKind::static_text || kind_ == WindowKind::button || is_top_level(window_)) return false;
    return std::nullopt;
  }
  std::optional<std::int32_t> process_id() override {
    DWORD process = 0;
    if (!IsWindow(window_) || !GetWindowThreadProcessId(window_, &process) || process == 0) return std::nullopt;
    return static_cast<std::int32_t>(process);
  }
  std::optional<bool> is_keyboard_focusable() override {
    if (!is_edit_kind(kind_)) return std::nullopt;
    const std::optional<bool> enabled = is_enabled();
    if (!enabled) return std::nullopt;
    const bool visible = IsWindowVisible(window_) != FALSE;
    if (!IsWindow(window_)) return std::nullopt;
    return *enabled && visible;
  }
  std::optional<std::int32_t> control_type() override;
  std::uint64_t native_window_handle() override {
    return IsWindow(window_) ? reinterpret_cast<std::uint64_t>(window_) : 0;
  }
  std::optional<std::vector<std::optional<std::int32_t>>> runtime_id() override {
    if (!IsWindow(window_)) return std::nullopt;
    return std::vector<std::optional<std::int32_t>>{
        kWindowRuntimeIdTag, static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(window_))};
  }
  std::unique_ptr<AutomationTextPattern> text_pattern() override { return nullptr; }
  std::unique_ptr<AutomationValuePattern> value_pattern() override {
    if (!is_edit_kind(kind_) || !IsWindow(window_)) return nullptr;
    return std::make_unique<WindowValuePattern>(window_);
  }
  std::optional<LegacyAccessibleState> legacy_accessible() override { return std::nullopt; }
  std::optional<bool> value_is_read_only_property() override {
    if (!is_edit_kind(kind_)) return std::nullopt;
    return style_bit(window_, ES_READONLY);
  }
  std::optional<std::u16string> name() override { return std::nullopt; }
  std::optional<bool> is_offscreen() override {
    if (!IsWindow(window_)) return std::nullopt;
    if (!IsWindowVisible(window_)) return true;
    // What is left of the window inside each of its ancestors' client areas
    // (a control scrolled out of its parent's view is off screen), and then
    // on a monitor. Covered by another window is still on screen.
    RECT bounds{};
    if (!GetWindowRect(window_, &bounds)) return std::nullopt;
    for (HWND at = GetAncestor(window_, GA_PARENT); at != nullptr && at != GetDesktopWindow();
         at = GetAncestor(at, GA_PARENT)) {
      RECT client{};
      if (!GetClientRect(at, &client)) return std::nullopt;
      MapWindowPoints(at, nullptr, reinterpret_cast<POINT*>(&client), 2);
      if (!IntersectRect(&bounds, &bounds, &client)) return true;
    }
    if (IsRectEmpty(&bounds)) return true;
    const bool on_monitor = MonitorFromRect(&bounds, MONITOR_DEFAULTTONULL) != nullptr;
    if (!IsWindow(window_)) return std::nullopt;
    return !on_monitor;
  }
  // Another program's focus cannot be set from here.
  bool set_focus() override { return false; }
  std::optional<std::vector<std::unique_ptr<AutomationElement>>> find_descendants_of_type(
      std::int32_t control_type) override;

 private:
  HWND window_;
  WindowKind kind_;
};

std::optional<std::int32_t> WindowElement::control_type() {
  const std::optional<LONG_PTR> style = style_of(window_);
  if (!style) return std::nullopt;
  switch (kind_) {
    case WindowKind::edit:
      return kControlTypeEdit;
    case WindowKind::rich_edit:
      // UI Automation calls a multi-line rich edit a document.
      return (*style & ES_MULTILINE) != 0 ? kControlTypeDocument : kControlTypeEdit;
    case WindowKind::static_text:
      return kControlTypeText;
    case WindowKind::button:
      switch (*style & BS_TYPEMASK) {
        case BS_PUSHBUTTON:
        case BS_DEFPUSHBUTTON:
          return kControlTypeButton;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
          return kControlTypeCheckBox;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
          return kControlTypeRadioButton;
        default:
          return std::nullopt;
      }
    case WindowKind::other:
      break;
  }
  if (is_top_level(window_)) return kControlTypeWindow;
  return std::nullopt;
}

std::optional<std::vector<std::unique_ptr<AutomationElement>>> WindowElement::find_descendants_of_type(
    std::int32_t control_type) {
  if (!IsWindow(window_)) return std::nullopt;
  std::vector<HWND> children;
  EnumChildWindows(
      window_,
      [](HWND child, LPARAM found) {
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  std::vector<std::unique_ptr<AutomationElement>> matching;
  for (HWND child : children) {
    auto element = std::make_unique<WindowElement>(child);
    if (element->control_type() == control_type) matching.push_back(std::move(element));
  }
  return matching;
}

class WindowTreeWalker final : public AutomationTreeWalker {
 public:
  std::unique_ptr<AutomationElement> parent(AutomationElement& element) override {
    auto* window = dynamic_cast<WindowElement*>(&element);
    if (window == nullptr || !IsWindow(window->window()) || is_top_level(window->window())) return nullptr;
    const HWND parent = GetAncestor(window->window(), GA_PARENT);
    if (parent == nullptr) return nullptr;
    return std::make_unique<WindowElement>(parent);
  }
};

class WindowMessageAutomation final : public Automation {
 public:
  std::unique_ptr<AutomationElement> focused_element() override {
    const HWND foreground = GetForegroundWindow();
    if (foreground == nullptr) return nullptr;
    const DWORD thread = GetWindowThreadProcessId(foreground, nullptr);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (thread == 0 || !GetGUIThreadInfo(thread, &info)) return nullptr;
    // The caret's window stands in when the thread names no focus window.
    const HWND focused = info.hwndFocus != nullptr ? info.hwndFocus : info.hwndCaret;
    if (focused == nullptr || !IsWindow(focused)) return nullptr;
    return std::make_unique<WindowElement>(focused);
  }
  std::unique_ptr<AutomationTreeWalker> control_view_walker() override {
    return std::make_unique<WindowTreeWalker>();
  }
  std::optional<bool> compare_elements(AutomationElement& first, AutomationElement& second) override {
    auto* one = dynamic_cast<WindowElement*>(&first);
    auto* other = dynamic_cast<WindowElement*>(&second);
    if (one == nullptr || other == nullptr) return std::nullopt;
    return one->window() == other->window();
  }
  std::unique_ptr<AutomationElement> element_from_handle(std::uint64_t window) override {
    const HWND handle = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
    if (handle == nullptr || !IsWindow(handle)) return nullptr;
    return std::make_unique<WindowElement>(handle);
  }
};

}  // namespace

std::unique_ptr<Automation> make_window_message_automation() { return std::make_unique<WindowMessageAutomation>(); }

bool window_message_automation_chosen() {
  static const bool chosen = [] {
    const char* provider = std::getenv("VELMORA_TEST_AUTOMATION_PROVIDER");
    return provider != nullptr && std::strcmp(provider, "window-messages") == 0;
  }();
  return chosen;
}

const char* automation_provider_name() {
  return window_message_automation_chosen() ? "window-messages" : "ui-automation";
}

}  // namespace mirelle
