/*
 * Pastes text by publishing it on the clipboard, sending the paste chord and watching the focused
 * field for the text to appear. The user's clipboard is saved before anything is changed and
 * written back at the end, unless the watch sees that someone else changed it. Every outcome is
 * returned as a status word, and the system calls come in through PasteSystem.
 */
#include "travik/paste_command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/helper_line.h"
#include "travik/paste_snapshot.h"
#include "worker/text_convert.h"

namespace travik {
namespace {

using velmora::helper_line::PasteStatus;

std::string status(PasteStatus value) { return std::string(velmora::helper_line::paste_status_word(value)); }

constexpr std::uint32_t kConfirmStepMs = 25;
constexpr std::uint32_t kConfirmWindowMs = 500;

// Two keys going down and up make four events; three sent, or a paste key left down, counts as
// failure.
bool chord_fully_sent(const mirelle::PasteChordReport& report) {
  return report.key_down_sent + report.key_up_sent == 4 && report.unreleased_paste_keys == 0;
}

bool confirms_paste(const mirelle::EditableInputSnapshot& first, const mirelle::EditableInputSnapshot& later,
                    const std::u16string& text) {
  // A field that already held the text must still change: an unchanged
  // window is no sign that the chord arrived.
  return same_input_element(first, later) && later.text != first.text && !text.empty() &&
         text.size() <= later.text.size() && later.text.find(text) != std::u16string::npos;
}

class SystemPasteCommand final : public PasteCommand {
 public:
  explicit SystemPasteCommand(PasteSystem system) : system_(std::move(system)) {}
  std::string run(std::string_view utf8_text) override { return run_paste_command(system_, utf8_text); }

 private:
  PasteSystem system_;
};

}  // namespace

// The listed formats involve graphics handles or owner-drawn content, which a copy of bytes cannot
// restore. 0x200 to 0x2FF is the private range, meaningful only to its owner.
bool clipboard_format_saved(std::uint32_t format) {
  switch (format) {
    case 2:    // CF_BITMAP
    case 3:    // CF_METAFILEPICT
    case 9:    // CF_PALETTE
    case 14:   // CF_ENHMETAFILE
    case 128:  // CF_OWNERDISPLAY
    case 130:  // CF_DSPBITMAP
    case 131:  // CF_DSPMETAFILEPICT
    case 142:  // CF_DSPENHMETAFILE
      return false;
    default:
      return format < 0x200 || format > 0x2FF;
  }
}

// Leaves 512 units around the text within fixed bounds: 10 units give 1000, 2000 give 2512, and
// 70000 give 65536.
std::uint64_t paste_read_limit(std::size_t text_units) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(text_units + 512, 1000), 65536);
}

std::string run_paste_command(const PasteSystem& system, std::string_view utf8_text) {
  SavedClipboard saved;
  if (!system.save_clipboard(saved)) return status(PasteStatus::insert_failed);
  // Converted before publishing, so invalid UTF-8 fails with the clipboard unchanged.
  std::optional<std::u16string> text = mirelle::utf8_to_utf16_strict(utf8_text);
  if (!text) return status(PasteStatus::insert_failed);

  switch (system.publish_text(*text)) {
    case PublishResult::published:
      break;
    case PublishResult::failed_untouched:
      return status(PasteStatus::insert_failed);
    case PublishResult::failed_after_empty:
      // Never leave the user with an empty clipboard for a paste that did
      // not happen.
      system.restore_clipboard(saved);
      return status(PasteStatus::insert_failed);
  }
  // Taken after our own publish, so that a later difference means another change.
  const std::uint32_t mark = system.clipboard_sequence();

  const std::uint64_t limit = paste_read_limit(text->size());
  std::unique_ptr<AutomationScope> scope = system.open_automation ? system.open_automation() : nullptr;
  mirelle::Automation* automation = scope ? scope->automation() : nullptr;
  mirelle::EditableInputSnapshot first;
  // The baseline must be read before the chord. If it fails, the paste still goes ahead but cannot
  // be confirmed.
  const bool first_read =
      automation != nullptr &&
      read_paste_target_snapshot(automation, system.reader_platform, first, nullptr, -1, limit);

  if (!chord_fully_sent(system.send_chord())) {
    system.restore_clipboard(saved);
    return status(PasteStatus::insert_failed);
  }

  bool confirmed = false;
  // Checks at 0, 25 and so on up to 500 ms: 21 checks with 20 sleeps between them.
  for (std::uint32_t elapsed = 0; elapsed <= kConfirmWindowMs; elapsed += kConfirmStepMs) {
    // Someone copied meanwhile: theirs wins, ours is not written back.
    if (system.clipboard_sequence() != mark) return status(PasteStatus::clipboard_changed);
    if (first_read) {
      mirelle::EditableInputSnapshot later;
      // Reuses the first read's offset and limit, so both snapshots cover the same window of text.
      if (read_paste_target_snapshot(automation, system.reader_platform, later, &first, first.text_offset,
                                     first.read_limit) &&
          confirms_paste(first, later, *text)) {
        confirmed = true;
        break;
      }
    }
    if (elapsed < kConfirmWindowMs) system.sleep_ms(kConfirmStepMs);
  }

  // A failed restore is reported even when the paste was confirmed.
  if (!system.restore_clipboard(saved)) return status(PasteStatus::paste_restore_failed);
  return status(confirmed ? PasteStatus::pasted : PasteStatus::paste_not_consumed);
}

std::shared_ptr<PasteCommand> make_paste_command(PasteSystem system) {
  return std::make_shared<SystemPasteCommand>(std::move(system));
}

}  // namespace travik
