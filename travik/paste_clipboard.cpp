// The paste command's clipboard, key and UI Automation steps on this desktop.
// The clipboard is opened without an owner window and only for the short
// save, publish and restore steps: the target must be able to open it to
// read the text while we watch.

#include <windows.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "travik/paste_command.h"
#include "worker/automation_com.h"
#include "worker/paste_dispatch.h"

namespace travik {
namespace {

constexpr int kOpenAttempts = 20;

// True when open; `opened` tells that this call opened it, so only then
// does the caller close it.
bool open_clipboard_for_paste(bool& opened) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (OpenClipboard(nullptr)) {
      opened = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool save_clipboard_formats(SavedClipboard& saved) {
  bool opened = false;
  if (!open_clipboard_for_paste(opened)) return false;
  bool any_format = false;
  bool allocated = true;
  std::uint64_t total = 0;
  UINT format = 0;
  DWORD enumeration_error = 0;
  for (;;) {
    SetLastError(0);
    format = EnumClipboardFormats(format);
    if (format == 0) {
      enumeration_error = GetLastError();
      break;
    }
    any_format = true;
    if (!clipboard_format_saved(format)) continue;
    HANDLE data = GetClipboardData(format);
    if (data == nullptr || GlobalFlags(data) == GMEM_INVALID_HANDLE) continue;
    const SIZE_T size = GlobalSize(data);
    if (size < 1 || size > kMaxSavedFormatBytes || total + size > kMaxSavedClipboardBytes) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(data));
    if (bytes == nullptr) continue;
    try {
      saved.push_back(SavedClipboardFormat{format, std::vector<std::uint8_t>(bytes, bytes + size)});
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    GlobalUnlock(data);
    if (!allocated) break;
    total += size;
  }
  if (opened) CloseClipboard();
  // Formats that were there but none kept: the user's clipboard cannot be
  // put back, so nothing may be changed.
  return allocated && enumeration_error == 0 && (!any_format || !saved.empty());
}

bool restore_clipboard_formats(const SavedClipboard& saved) {
  bool opened = false;
  if (!open_clipboard_for_paste(opened)) return false;
  bool restored = EmptyClipboard() != FALSE;
  for (const SavedClipboardFormat& format : saved) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, format.bytes.size());
    void* target = memory != nullptr ? GlobalLock(memory) : nullptr;
    if (target == nullptr) {
      if (memory != nullptr) GlobalFree(memory);
      restored = false;
      continue;
    }
    std::memcpy(target, format.bytes.data(), format.bytes.size());
    GlobalUnlock(memory);
    if (SetClipboardData(format.format, memory) == nullptr) {
      GlobalFree(memory);
      restored = false;
    }
  }
  CloseClipboard();
  return restored;
}

PublishResult publish_clipboard_text(std::u16string_view text) {
  const SIZE_T bytes = (text.size() + 1) * sizeof(char16_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return PublishResult::failed_untouched;
  auto* target = static_cast<char16_t*>(GlobalLock(memory));
  if (target == nullptr) {
    GlobalFree(memory);
    return PublishResult::failed_untouched;
  }
  std::memcpy(target, text.data(), text.size() * sizeof(char16_t));
  target[text.size()] = u'\0';
  GlobalUnlock(memory);

  bool opened = false;
  if (!open_clipboard_for_paste(opened)) {
    GlobalFree(memory);
    return PublishResult::failed_untouched;
  }
  if (!EmptyClipboard()) {
    GlobalFree(memory);
    CloseClipboard();
    return PublishResult::failed_untouched;
  }
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
    GlobalFree(memory);
    CloseClipboard();
    return PublishResult::failed_after_empty;
  }
  CloseClipboard();  // the clipboard owns the memory from here on
  return PublishResult::published;
}

class ComAutomationScope final : public AutomationScope {
 public:
  mirelle::Automation* automation() override { return session_.automation(); }

 private:
  mirelle::AutomationSession session_;
};

}  // namespace

std::unique_ptr<AutomationScope> open_com_automation() { return std::make_unique<ComAutomationScope>(); }

PasteSystem system_paste_system() {
  PasteSystem system;
  system.save_clipboard = save_clipboard_formats;
  system.publish_text = publish_clipboard_text;
  system.clipboard_sequence = [] { return static_cast<std::uint32_t>(GetClipboardSequenceNumber()); };
  system.restore_clipboard = restore_clipboard_formats;
  system.open_automation = open_com_automation;
  system.reader_platform = mirelle::system_reader_platform();
  system.send_chord = [] {
    mirelle::KeyInjection injection = mirelle::system_key_injection();
    injection.wait_ms = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
    return mirelle::send_paste_chord(injection, mirelle::PasteShortcut::ctrl_v);
  };
  system.sleep_ms = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
  return system;
}

}  // namespace travik
