#pragma once

// The paste command's body: save the user's clipboard, put the text there,
// send Ctrl+V, watch the focused field until the text shows up (25 ms steps,
// at most 500 ms) and write the user's clipboard back. Runs on the command
// reader thread and blocks it meanwhile. The steps are function objects so
// the course is tested without a desktop; system_paste_system() binds them
// to the clipboard, SendInput and UI Automation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "travik/correction_observation.h"
#include "travik/helper_parts.h"
#include "travik/input_target_probe.h"
#include "worker/editable_input_snapshot.h"
#include "worker/input_reader.h"
#include "worker/outcome.h"

namespace travik {

struct SavedClipboardFormat {
  std::uint32_t format = 0;
  std::vector<std::uint8_t> bytes;
};
using SavedClipboard = std::vector<SavedClipboardFormat>;

enum class PublishResult {
  published,
  failed_untouched,    // the clipboard still holds the user's data
  failed_after_empty,  // emptied, then the text could not be set
};

struct PasteSystem {
  std::function<bool(SavedClipboard& saved)> save_clipboard;
  std::function<PublishResult(std::u16string_view text)> publish_text;
  std::function<std::uint32_t()> clipboard_sequence;
  std::function<bool(const SavedClipboard& saved)> restore_clipboard;
  AutomationOpener open_automation;
  mirelle::ReaderPlatform reader_platform;
  std::function<mirelle::PasteChordReport()> send_chord;
  std::function<void(std::uint32_t milliseconds)> sleep_ms;
};

// Formats never copied: handles that are not memory blocks (bitmaps,
// metafiles, palettes, owner-display) and the private range, whose meaning
// only the owner knows.
bool clipboard_format_saved(std::uint32_t format);

inline constexpr std::uint64_t kMaxSavedFormatBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxSavedClipboardBytes = 128ull << 20;

// UTF-16 units read of the field around the paste: the text and some room,
// 1,000 to 65,536.
std::uint64_t paste_read_limit(std::size_t text_units);

std::string run_paste_command(const PasteSystem& system, std::string_view utf8_text);

std::shared_ptr<PasteCommand> make_paste_command(PasteSystem system);

// The clipboard, SendInput and UI Automation of this desktop.
PasteSystem system_paste_system();

// This thread's own COM apartment and UI Automation object, for one use.
std::unique_ptr<AutomationScope> open_com_automation();

}  // namespace travik
