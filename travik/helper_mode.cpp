// Helper mode: crash reporting, the reader and writer threads, the hooks,
// the ready line, then the main thread's message loop until standard input
// ends. The other threads reach the main thread only through atomics and
// the private thread messages handled here.

#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "common/helper_line.h"
#include "travik/command_reader.h"
#include "travik/crash_reporting.h"
#include "travik/key_codes.h"
#include "travik/main_loop_rules.h"
#include "travik/process_objects.h"
#include "travik/program.h"
#include "travik/std_streams.h"
#include "travik/win32_hooks.h"
#include "worker/window_message_automation.h"

namespace travik {
namespace {

using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;

constexpr int kStartThreadFailed = 3;

std::atomic<DWORD> g_main_thread_id{0};

void CALLBACK desktop_switch_event_proc(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  const DWORD thread_id = g_main_thread_id.load();
  if (thread_id != 0) PostThreadMessageW(thread_id, thread_msg::desktop_switch, 0, 0);
}

// Set by the input's reader once standard input has ended.
std::atomic<bool> g_input_ended{false};

void stdin_reader_thread(ProcessObjects& objects) {
  CommandReader reader([&objects](std::string_view line) { objects.dispatcher.dispatch(line); }, write_stderr_line);
  read_standard_input([&reader](std::string_view chunk) { reader.feed(chunk); });
  reader.finish();
  g_input_ended.store(true);
  const DWORD thread_id = objects.hooks.main_thread_id.load();
  if (thread_id != 0) PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
}

// One of our thread messages; false for anything else.
bool handle_thread_message(ProcessObjects& objects, const MSG& message) {
  HookRuntime& hooks = objects.hooks;
  switch (message.message) {
    case thread_msg::typing_activity: {
      const bool report = should_report_typing_activity(
          hooks.capture_mode.load(std::memory_order_acquire), hooks.onboarding.load(std::memory_order_acquire),
          hooks.recorder_active.load(std::memory_order_acquire), !hooks.bindings().load()->empty(),
          reinterpret_cast<std::uintptr_t>(GetForegroundWindow()), message.wParam, GetTickCount64(),
          static_cast<std::uint64_t>(message.lParam));
      if (report) objects.queue.emit_line("typing_activity");
      return true;
    }
    case thread_msg::typing_bits: {
      TypingActivity activity;
      if (decode_typing_bits(hooks.typing_bits.exchange(0), activity)) {
        objects.parts.correction->handle_typing_activity(activity.is_enter, activity.is_plain_enter);
      }
      return true;
    }
    case thread_msg::desktop_switch:
      hooks.reset_hook_state("desktop_switch", true);
      objects.queue.emit_line(format_event(EventKind::hotkey_reset, {"desktop-switch"}));
      return true;
    case thread_msg::configuration_changed:
      hooks.reset_hook_state(message.wParam == kConfigurationCapture ? "capture_mode_updated" : "shortcuts_updated",
                             true);
      return true;
    case thread_msg::hook_exception:
      hooks.reset_hook_state("hook_exception", true);
      objects.queue.emit_line(format_event(EventKind::hotkey_reset, {"hook-exception"}));
      return true;
    case thread_msg::state_changed:
      // Typing seen before the recorder, onboarding or capture state changed
      // is not probed.
      hooks.typing_candidate.exchange(0);
      return true;
    default:
      return false;
  }
}

}  // namespace

int run_helper_mode() {
  CrashReportingSession crash_reporting;
  const std::wstring library = read_environment_wide(L"VELMORA_HOTKEY_CRASHPAD_LIBRARY");
  if (!library.empty() && !init_crash_reporting(crash_reporting, library)) {
    write_stderr_line("hotkey_crashpad_init_failed");
  }

  ProcessObjects& objects = process_objects();
  const DWORD main_thread = GetCurrentThreadId();
  objects.hooks.main_thread_id.store(main_thread, std::memory_order_release);
  g_main_thread_id.store(main_thread);
  // The queue must exist before another thread can post to it.
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  try {
    objects.queue.start_writer();
    // Commands may arrive from here on, before the hooks and the ready line;
    // their effects go through the flags, messages and the line queue.
    std::thread(stdin_reader_thread, std::ref(objects)).detach();
  } catch (const std::system_error&) {
    return kStartThreadFailed;
  }

  HHOOK keyboard_hook = install_keyboard_hook(objects.hooks);
  if (keyboard_hook == nullptr) {
    write_stderr_line("keyboard_hook_unavailable");
    objects.queue.stop_writer();
    close_crash_reporting(crash_reporting);
    return 1;
  }
  HHOOK mouse_hook = install_mouse_hook(objects.hooks);
  if (mouse_hook == nullptr) write_stderr_line("mouse_hook_unavailable:" + std::to_string(GetLastError()));
  HWINEVENTHOOK desktop_hook =
      SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, desktop_switch_event_proc, 0,
                      0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  if (desktop_hook == nullptr) {
    write_stderr_line("desktop_switch_hook_unavailable:" + std::to_string(GetLastError()));
  }

  // A test scene's window-message backend says so in velmora's log (every
  // line here lands there); without the line the helper reads fields through
  // UI Automation, and its standard error stays for problems.
  if (mirelle::window_message_automation_chosen()) {
    write_stderr_line(std::string("automation_provider:") + mirelle::automation_provider_name());
  }
  objects.queue.emit_line(format_event(EventKind::ready));
  objects.parts.typing_probe->start(main_thread);

  // An input that ended before the loop (an empty pipe) posted its quit
  // while the hooks were being installed, which may take the queue's messages
  // on the way; asked again, the loop ends at once either way.
  if (g_input_ended.load()) PostQuitMessage(0);
  // GetMessageW also runs the hook procedures and the desktop-switch
  // callback, all on this thread, between the messages below.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && handle_thread_message(objects, message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  if (desktop_hook != nullptr) UnhookWinEvent(desktop_hook);
  remove_hook(keyboard_hook);
  remove_hook(mouse_hook);
  // Releases a menu-mask key still down; its lines are queued and written.
  objects.hooks.reset_hook_state("shutdown", true);
  objects.queue.stop_writer();
  close_crash_reporting(crash_reporting);
  return 0;
}

}  // namespace travik
