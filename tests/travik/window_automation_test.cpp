// The window-message automation backend against real controls under Wine:
// Edit and RichEdit controls of a test window that lives on a thread of its
// own, so every message the backend sends crosses threads as it crosses
// processes in use. Each case is read three ways: the backend's own answers,
// the capability probe's verdict and the field reader's snapshot.

#include <windows.h>
#include <richedit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "travik/input_target_probe.h"
#include "travik/typing_probe.h"
#include "worker/automation_com.h"
#include "worker/input_reader.h"
#include "worker/window_message_automation.h"

namespace {

using mirelle::Automation;
using mirelle::AutomationElement;

// Messages the scene's thread runs for the test thread (SendMessageW waits
// for them to be done).
constexpr UINT kAddControl = WM_APP + 1;    // lparam: ControlRequest*
constexpr UINT kFocus = WM_APP + 2;         // wparam: the window to focus
constexpr UINT kRun = WM_APP + 3;           // lparam: std::function<void()>*
// Posted, unlike the others, because its handler does not return until the release event is set.
constexpr UINT kHang = WM_APP + 4;          // wparam: entered event, lparam: release event

// Lives on the caller's stack; SendMessageW returns only after the handler is done with it.
// created stays null when the control could not be made.
struct ControlRequest {
  const wchar_t* class_name;
  DWORD style;
  std::wstring text;
  HWND created = nullptr;
};

// The test window: a top-level window on its own thread, which creates,
// focuses and destroys its controls when asked and is joined on destruction.
class Scene {
 public:
  // The RichEdit classes exist only once their libraries are loaded: riched20.dll registers
  // RichEdit20W and msftedit.dll RICHEDIT50W. They must be loaded before add() names them.
  Scene() {
    LoadLibraryW(L"riched20.dll");
    LoadLibraryW(L"msftedit.dll");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] { run(ready); });
    // After this wait window_ and thread_id_ are set, and window_ does not change again, so the
    // other methods read it without a lock.
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
  ~Scene() {
    // The thread's end takes its windows with it. Hidden or destroyed one by
    // one, the foreground window costs two seconds in this Wine's X11 driver.
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  HWND window() const { return window_; }

  HWND add(const wchar_t* class_name, DWORD style, std::wstring text) {
    ControlRequest request{class_name, style, std::move(text)};
    SendMessageW(window_, kAddControl, 0, reinterpret_cast<LPARAM>(&request));
    return request.created;
  }
  // The function object may be passed by address, since the send blocks until it has run. A window
  // must be destroyed by the thread that made it, so such work goes through here.
  void on_scene_thread(std::function<void()> work) {
    SendMessageW(window_, kRun, 0, reinterpret_cast<LPARAM>(&work));
  }
  // The window in front and `control` focused, as another thread sees it.
  bool focus(HWND control) {
    const ULONGLONG deadline = GetTickCount64() + 2000;
    while (GetTickCount64() < deadline) {
      SendMessageW(window_, kFocus, reinterpret_cast<WPARAM>(control), 0);
      // GetFocus answers only for the calling thread's own queue; GetGUIThreadInfo can look into
      // the scene's.
      GUITHREADINFO info{};
      info.cbSize = sizeof(info);
      if (GetForegroundWindow() == window_ && GetGUIThreadInfo(thread_id_, &info) && info.hwndFocus == control) {
        return true;
      }
      // The desktop hands the foreground over asynchronously; ask again.
      Sleep(10);
    }
    return false;
  }
  // Keeps the scene's thread from its messages until release is set; returns
  // once it is held.
  void hang_until(HANDLE release) {
    // The handler signals entered as its first step, so on return the scene's thread is inside
    // that handler. The caller must set release before the Scene is destroyed, or the join would
    // wait forever.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PostMessageW(window_, kHang, reinterpret_cast<WPARAM>(entered), reinterpret_cast<LPARAM>(release));
    WaitForSingleObject(entered, INFINITE);
    CloseHandle(entered);
  }

 private:
  void run(HANDLE ready) {
    thread_id_ = GetCurrentThreadId();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VelmoraAutomationScene";
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, window_class.lpszClassName, L"automation scene", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                              40, 40, 480, 360, nullptr, nullptr, window_class.hInstance, nullptr);
    // Set after the window exists: creating it also gave this thread the message queue that the
    // destructor's PostThreadMessageW needs.
    SetEvent(ready);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kAddControl: {
        auto* request = reinterpret_cast<ControlRequest*>(lparam);
        request->created = CreateWindowExW(0, request->class_name, request->text.c_str(), WS_CHILD | WS_VISIBLE | request->style,
                                        10, 10, 300, 120, window, nullptr, GetModuleHandleW(nullptr), nullptr);
        return 0;
      }
      case kFocus:
        ShowWindow(window, SW_SHOW);
        SetForegroundWindow(window);
        SetActiveWindow(window);
        // SetFocus works only for windows of the calling thread's queue, which is why focusing is
        // asked for by message.
        SetFocus(reinterpret_cast<HWND>(wparam));
        return 0;
      case kRun:
        (*reinterpret_cast<std::function<void()>*>(lparam))();
        return 0;
      case kHang:
        SetEvent(reinterpret_cast<HANDLE>(wparam));
        WaitForSingleObject(reinterpret_cast<HANDLE>(lparam), INFINITE);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // Assigned in the constructor's body, after the members below have their initial values, so
  // those cannot overwrite what run() stores.
  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<DWORD> thread_id_{0};
};

// Copies unit by unit. wchar_t is 16 bits on Windows, so a surrogate pair stays two units.
std::u16string u16(std::wstring_view text) { return {text.begin(), text.end()}; }

// Lets the probes see the real desktop: whether a handle is still a window, and which window is in
// front.
travik::ProbeWindows system_windows() {
  return {[](std::uint64_t window) { return IsWindow(reinterpret_cast<HWND>(window)) != FALSE; },
          [] { return reinterpret_cast<std::uint64_t>(GetForegroundWindow()); }};
}

bool read_field(Automation& automation, mirelle::EditableInputSnapshot& snapshot, mirelle::ReadRequest request) {
  return mirelle::read_focused_input_snapshot(&automation, mirelle::system_reader_platform(), snapshot, request);
}

// One control and what must be read from it. The style is added to WS_CHILD | WS_VISIBLE in the
// scene; the selection is a half-open range in UTF-16 units, with equal ends for a bare caret.
struct FieldCase {
  const char* name;
  const wchar_t* class_name;
  DWORD style;
  std::wstring text;
  std::int32_t control_type;
  bool password;
  bool read_only;
  // The selection set before the reading.
  int selection_start;
  int selection_end;
};

class WindowAutomationFields : public ::testing::TestWithParam<FieldCase> {};

// Checks one control through one backend object: first the element's own answers, then the walk up
// the tree, then both probes, and last the two kinds of field reading. The control has to be
// focused first, because the element under test is the one focused_element() returns.
TEST_P(WindowAutomationFields, AnswersWhatTheControlIs_AndTheProbeAndReaderDecideOnIt) {
  const FieldCase& c = GetParam();
  Scene scene;
  const HWND control = scene.add(c.class_name, c.style, c.text);
  ASSERT_NE(control, nullptr) << "the control was not created";
  ASSERT_TRUE(scene.focus(control)) << "the test window did not get the foreground with the control focused";
  SendMessageW(control, EM_SETSEL, c.selection_start, c.selection_end);

  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->native_window_handle(), reinterpret_cast<std::uint64_t>(control));
  EXPECT_EQ(focused->control_type(), c.control_type);
  EXPECT_EQ(focused->is_password(), c.password);
  EXPECT_EQ(focused->is_enabled(), true);
  EXPECT_EQ(focused->is_keyboard_focusable(), true);
  EXPECT_EQ(focused->is_offscreen(), false);
  EXPECT_EQ(focused->process_id(), static_cast<std::int32_t>(GetCurrentProcessId()));
  EXPECT_EQ(focused->value_is_read_only_property(), c.read_only);
  // Nothing the messages cannot tell is made up.
  EXPECT_EQ(focused->legacy_accessible(), std::nullopt);
  EXPECT_EQ(focused->name(), std::nullopt);
  EXPECT_EQ(focused->text_pattern(), nullptr);
  std::unique_ptr<mirelle::AutomationValuePattern> value = focused->value_pattern();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->is_read_only(), c.read_only);
  // A password's text never leaves the box.
  EXPECT_EQ(value->value(), c.password ? std::nullopt : std::optional<std::u16string>(u16(c.text)));

  // Up the tree: the test window, a top-level window, then nothing.
  std::unique_ptr<mirelle::AutomationTreeWalker> walker = automation->control_view_walker();
  std::unique_ptr<AutomationElement> parent = walker->parent(*focused);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->native_window_handle(), reinterpret_cast<std::uint64_t>(scene.window()));
  EXPECT_EQ(parent->control_type(), mirelle::kControlTypeWindow);
  EXPECT_EQ(parent->value_pattern(), nullptr);
  EXPECT_EQ(walker->parent(*parent), nullptr);
  // The second element is fetched anew, so equality has to follow the control and not the object's
  // address.
  EXPECT_EQ(automation->compare_elements(*focused, *automation->focused_element()), true);
  EXPECT_EQ(automation->compare_elements(*focused, *parent), false);

  const travik::InputTargetResult verdict = travik::probe_input_target_capability(
      automation.get(), system_windows(), reinterpret_cast<std::uint64_t>(scene.window()));
  // A password box counts as editable here, though the typing probe below refuses it; among these
  // cases only the read-only style changes the verdict.
  EXPECT_EQ(verdict.verdict,
            c.read_only ? travik::InputTargetVerdict::not_editable : travik::InputTargetVerdict::editable);
  EXPECT_EQ(verdict.reason, "uia-capability");
  // Only a writable field that hides nothing is a place to hint at typing.
  EXPECT_EQ(travik::probe_typing_eligibility(automation.get(), system_windows(),
                                             reinterpret_cast<std::uint64_t>(scene.window())),
            !c.password && !c.read_only);

  // The correction reading: the text, and the selection through EM_GETSEL.
  // A password box is skipped and its window has no text of its own.
  mirelle::EditableInputSnapshot snapshot;
  // Read-only fields are still read in this mode; of these cases only the password box fails.
  const bool read = read_field(*automation, snapshot, {mirelle::ReadMode::correction, false, true});
  ASSERT_EQ(read, !c.password);
  if (read) {
    EXPECT_EQ(snapshot.text, u16(c.text));
    // Counted in UTF-16 units, not characters: the non-ASCII case has 13, two of them for the
    // emoji.
    EXPECT_EQ(snapshot.full_units, static_cast<std::int32_t>(c.text.size()));
    // caret is the start of the selection and selection its length: 5 to 8 in "Dear Ann, yours"
    // gives 5 and 3, the word "Ann".
    EXPECT_EQ(snapshot.caret, c.selection_start);
    EXPECT_EQ(snapshot.selection, c.selection_end - c.selection_start);
    // The control belongs to this test's own process, so the expected name is that of the test
    // executable and has to change with it.
    EXPECT_EQ(snapshot.process_name, "travik_window_automation_tests.exe");
    EXPECT_FALSE(snapshot.element_key.empty());
    EXPECT_EQ(snapshot.window_handle, reinterpret_cast<std::uint64_t>(scene.window()));
  }

  // The insertion's evidence reading takes only a writable field.
  mirelle::EditableInputSnapshot evidence;
  const bool confirmed = read_field(*automation, evidence, {mirelle::ReadMode::evidence, true, false});
  EXPECT_EQ(confirmed, !c.password && !c.read_only);
  if (confirmed) {
    EXPECT_EQ(evidence.write_state, mirelle::WriteState::writable);
    EXPECT_TRUE(evidence.coordinates_known);
    EXPECT_EQ(evidence.text, u16(c.text));
  }
}

// The cases vary class name, style, content and selection. Offsets count every unit: in the
// multi-line text the first line takes 10 and CR LF two more, so 12 to 18 selects "second"; in the
// non-ASCII one 7 to 9 selects the two Chinese characters. ES_MULTILINE makes a RichEdit report as
// a document but leaves an Edit an edit.
const FieldCase kFieldCases[] = {
    {"Edit", L"Edit", ES_AUTOHSCROLL, L"Dear Ann, yours", mirelle::kControlTypeEdit, false, false, 5, 8},
    {"EditOfOtherCase", L"EDIT", ES_AUTOHSCROLL, L"caret at the end", mirelle::kControlTypeEdit, false, false, 16, 16},
    {"ReadOnlyEdit", L"Edit", ES_READONLY, L"fixed text", mirelle::kControlTypeEdit, false, true, 0, 5},
    {"PasswordEdit", L"Edit", ES_PASSWORD, L"secret", mirelle::kControlTypeEdit, true, false, 0, 0},
    {"EmptyEdit", L"Edit", ES_AUTOHSCROLL, L"", mirelle::kControlTypeEdit, false, false, 0, 0},
    {"MultiLineEdit", L"Edit", ES_MULTILINE | ES_WANTRETURN, L"first line\r\nsecond line", mirelle::kControlTypeEdit,
     false, false, 12, 18},
    {"NonAsciiEdit", L"Edit", ES_AUTOHSCROLL, L"Gr\u00fc\u00dfe, \u4f60\u597d \U0001F600!", mirelle::kControlTypeEdit,
     false, false, 7, 9},
    {"RichEdit", L"RichEdit20W", ES_AUTOHSCROLL, L"rich \u00e9t\u00e9 text", mirelle::kControlTypeEdit, false, false, 5,
     9},
    {"MultiLineRichEdit", L"RichEdit20W", ES_MULTILINE, L"a document", mirelle::kControlTypeDocument, false, false, 2,
     10},
    {"ReadOnlyRichEdit", L"RichEdit20W", ES_READONLY, L"kept", mirelle::kControlTypeEdit, false, true, 1, 1},
    // The class of wordpad's document.
    {"RichEdit50", L"RICHEDIT50W", ES_MULTILINE, L"wordpad's page", mirelle::kControlTypeDocument, false, false, 0,
     9},
};

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Controls, WindowAutomationFields, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

// A control that goes away while it is read: every answer after that is
// unknown, never an empty text or a default.
LRESULT CALLBACK destroyed_while_answering(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The control's own procedure is kept as a window property, since a plain window procedure has
  // no state of its own. It runs first, so the text is really copied before the window goes.
  const auto original = reinterpret_cast<WNDPROC>(GetPropW(window, L"original"));
  const LRESULT result = CallWindowProcW(original, window, message, wparam, lparam);
  if (message == WM_GETTEXT) {
    // The control gets its own procedure back before it is destroyed, so the messages of the
    // destruction go straight to it and the removed property is not looked up again.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    RemovePropW(window, L"original");
    DestroyWindow(window);
  }
  return result;
}

TEST(WindowAutomationDestroyed, AControlDestroyedWhileItCopiesItsText_GivesNoText) {
  Scene scene;
  const HWND control = scene.add(L"Edit", ES_AUTOHSCROLL, L"going away");
  ASSERT_NE(control, nullptr);
  scene.on_scene_thread([control] {
    // The property is set before the procedure is swapped, because the new one looks it up with
    // its first message.
    SetPropW(control, L"original", reinterpret_cast<HANDLE>(GetWindowLongPtrW(control, GWLP_WNDPROC)));
    SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(destroyed_while_answering));
  });
  ASSERT_TRUE(scene.focus(control));
  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  std::unique_ptr<mirelle::AutomationValuePattern> value = focused->value_pattern();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value(), std::nullopt);
  // Confirms that the control went during the reading, so the missing text above did not come from
  // a failure with the control still there.
  EXPECT_FALSE(IsWindow(control));
}

TEST(WindowAutomationDestroyed, AnElementWhoseControlIsGone_AnswersUnknownAndTheReadingFails) {
  Scene scene;
  const HWND control = scene.add(L"Edit", ES_AUTOHSCROLL, L"soon gone");
  ASSERT_TRUE(scene.focus(control));
  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  std::unique_ptr<mirelle::AutomationValuePattern> value = focused->value_pattern();
  ASSERT_NE(value, nullptr);
  // The element and value pattern were taken while the control lived; from here on each question
  // meets a window that no longer exists.
  scene.on_scene_thread([control] { DestroyWindow(control); });

  EXPECT_EQ(value->value(), std::nullopt);
  EXPECT_EQ(value->is_read_only(), std::nullopt);
  EXPECT_EQ(focused->value_pattern(), nullptr);
  EXPECT_EQ(focused->control_type(), std::nullopt);
  EXPECT_EQ(focused->is_enabled(), std::nullopt);
  EXPECT_EQ(focused->is_password(), std::nullopt);
  EXPECT_EQ(focused->process_id(), std::nullopt);
  EXPECT_EQ(focused->runtime_id(), std::nullopt);
  // The handle has no optional form, so 0 stands for unknown.
  EXPECT_EQ(focused->native_window_handle(), 0u);
  EXPECT_EQ(automation->control_view_walker()->parent(*focused), nullptr);
}

TEST(WindowAutomationHung, AControlWhoseThreadIsStuck_GivesNoTextInsteadOfHoldingTheReader) {
  Scene scene;
  const HWND control = scene.add(L"Edit", ES_AUTOHSCROLL, L"stuck");
  ASSERT_TRUE(scene.focus(control));
  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  // Fetched before the thread is held, so the text request is the one thing that meets the stuck
  // thread.
  std::unique_ptr<mirelle::AutomationValuePattern> value = focused->value_pattern();
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  scene.hang_until(release);
  // The send gives up at its bound; the field is unknown, not empty.
  EXPECT_EQ(value->value(), std::nullopt);
  SetEvent(release);
  CloseHandle(release);
  // The same object answers again once the thread runs, so a timeout must not be remembered.
  EXPECT_EQ(value->value(), u16(L"stuck"));
}

TEST(WindowAutomationFocus, AControlOutsideItsParentsClientArea_IsOffscreen) {
  Scene scene;
  const HWND control = scene.add(L"Edit", ES_AUTOHSCROLL, L"scrolled away");
  ASSERT_TRUE(scene.focus(control));
  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->is_offscreen(), false);
  // Child coordinates are relative to the parent's client area, and 2000, 2000 lies far outside a
  // window of 480 by 360. The control keeps its visible style, so only its position can give the
  // answer.
  scene.on_scene_thread([control] { SetWindowPos(control, nullptr, 2000, 2000, 0, 0, SWP_NOSIZE | SWP_NOZORDER); });
  EXPECT_EQ(focused->is_offscreen(), true);
  scene.on_scene_thread([control] { ShowWindow(control, SW_HIDE); });
  EXPECT_EQ(focused->is_offscreen(), true);
}

// No control is focused here; the focus is on the top-level window itself. It has a type but no
// value pattern, so the probe must answer unknown, which differs from deciding not_editable, and
// the correction reading must fail as well.
TEST(WindowAutomationFocus, TheTestWindowItselfFocused_IsAWindowTheProbeCannotDecide) {
  Scene scene;
  ASSERT_TRUE(scene.focus(scene.window()));
  std::unique_ptr<Automation> automation = mirelle::make_window_message_automation();
  std::unique_ptr<AutomationElement> focused = automation->focused_element();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->control_type(), mirelle::kControlTypeWindow);
  EXPECT_EQ(focused->value_pattern(), nullptr);
  EXPECT_EQ(focused->is_keyboard_focusable(), std::nullopt);
  const travik::InputTargetResult verdict = travik::probe_input_target_capability(
      automation.get(), system_windows(), reinterpret_cast<std::uint64_t>(scene.window()));
  EXPECT_EQ(verdict.verdict, travik::InputTargetVerdict::unknown);
  EXPECT_EQ(verdict.reason, "capability-unavailable");
  mirelle::EditableInputSnapshot snapshot;
  EXPECT_FALSE(read_field(*automation, snapshot, {mirelle::ReadMode::correction, false, true}));
}

}  // namespace
