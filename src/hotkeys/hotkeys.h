#pragma once

// The shortcut check of the settings command: each mode's list cleaned,
// every entry checked against what the input helper can bind here, shortcuts
// the system keeps for itself refused unless the mode already had them, and
// no shortcut shared by two modes. Pure functions; nothing is logged.
//
// The normalised form ("Control+Shift+A") is what entries are compared by
// and what the input helper is sent: travik reads fewer aliases than the
// settings accept (no "option" side words) and refuses a modifier written
// twice, so the stored texts, which keep the user's spelling, are never sent
// as they stand.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/dictation_settings.h"

namespace velmora::hotkeys {

// Trimmed (White_Space), any ASCII letter case.
bool is_shortcut_modifier(std::string_view piece);
bool is_fn_modifier(std::string_view piece);
// 0 Win, 1 Control, 2 Alt, 3 Shift, 4 Fn for a normalised modifier name; -1
// for anything else (a key).
int modifier_rank(std::string_view normalized_part);

// Parts trimmed and mapped to their names, modifiers ordered by rank (written
// order within a rank) with any repeat dropped, the last key at the end.
std::string normalize_shortcut(std::string_view shortcut);

// Whether the helper can bind the entry on this platform (no Fn).
bool is_bindable_shortcut(std::string_view entry);
bool is_reserved_shortcut(std::string_view shortcut);

// A mode's list (or, when empty, its one shortcut) trimmed, blanks dropped,
// later entries equal to an earlier one after normalisation dropped.
std::vector<std::string> effective_mode_shortcuts(const std::vector<std::string>& list, const std::string& one);

// The settings to store, or the sentence the settings window shows.
Result<records::DictationSettings> register_mode_shortcuts(records::DictationSettings next,
                                                         const records::DictationSettings& stored);

// The binding texts of a stored list as the input helper is sent them.
std::vector<std::string> helper_binding_texts(const std::vector<std::string>& list);

}  // namespace velmora::hotkeys
