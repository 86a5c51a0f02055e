/*
 * Brings loaded values into the form the rest of the program expects, changing them in place
 * without saving; load_store notices the changes by comparison and writes them back. Shortcuts are
 * split into parts, compared in a normalised spelling and stored in the user's own.
 * repair_settings has to run before repair_account_profiles, because the latter hands the repaired
 * retention values on to profiles. Some helpers also serve later changes, such as the retention
 * check and the device id rule.
 */
#include "store/store_repair.h"

#include <algorithm>
#include <array>
#include <set>

#include "store/store_accounts.h"

namespace velmora::store {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) { return trim_white_space(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts at each "+" and also takes the piece after the last one. Empty pieces vanish, so "Ctrl++P"
// gives "Ctrl" and "P", and a blank chord gives no parts.
std::vector<std::string> chord_parts(std::string_view chord) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = chord.find('+', start);
    const std::string_view part = trim(chord.substr(start, plus == std::string_view::npos ? chord.npos : plus - start));
    if (!part.empty()) parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

bool in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_modifier(const std::string& lower) {
  return in(lower, {"fn", "cmd", "win", "alt", "meta", "ctrl", "super", "shift", "option", "command", "control",
                    "leftalt", "rightalt", "function", "cmdorctrl", "leftshift", "leftoption", "rightshift",
                    "leftcontrol", "rightoption", "rightcontrol", "commandorcontrol"});
}
bool is_fn(const std::string& lower) { return lower == "fn" || lower == "function"; }
// Any single byte counts as a key, such as "p" or "7". Longer names must be listed, so "f5" is not
// accepted.
bool is_named_key(const std::string& lower) {
  return lower.size() == 1 || in(lower, {"up", "tab", "esc", "left", "down", "space", "enter", "right", "return",
                                         "delete", "escape", "backspace"});
}
bool is_mouse_button(const std::string& lower) { return in(lower, {"mousex1", "mousex2", "mousemiddle"}); }

// Accepts modifiers alone, a mouse button with or without modifiers, or a named key with at least
// one modifier; the key or button must come last. "RightAlt", "MouseX1" and "Ctrl+P" pass, while
// "P", "P+Ctrl" and "Fn+P" do not.
bool is_valid_chord(const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  std::vector<std::string> lower;
  for (const auto& part : parts) lower.push_back(ascii_lower(part));
  auto modifiers_without_fn = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (!is_modifier(lower[i]) || is_fn(lower[i])) return false;
    return true;
  };
  if (modifiers_without_fn(lower.size())) return true;
  if (is_mouse_button(lower.back()) && modifiers_without_fn(lower.size() - 1)) return true;
  return lower.size() >= 2 && is_named_key(lower.back()) && modifiers_without_fn(lower.size() - 1);
}

bool has_fn_part(std::string_view chord) {
  for (const auto& part : chord_parts(chord))
    if (is_fn(ascii_lower(part))) return true;
  return false;
}

// One row of the table in repair_settings. `single` and `list` point into the settings being
// repaired and are written through. The probe pointers are never null there; they point at an
// empty optional when nothing was stored.
struct ModeShortcuts {
  std::string* single;
  std::vector<std::string>* list;
  const std::optional<std::string>* probe_single;
  const std::optional<std::vector<std::string>>* probe_list;
  std::string_view current;
  std::array<std::string_view, 2> outdated;
  std::string_view earlier_name;
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string normalize_device_id(std::string_view stored, const std::function<std::string()>& new_uuid) {
  const std::string_view trimmed = trim(stored);
  if (!trimmed.empty() && trimmed.size() <= 128) return std::string(trimmed);
  return new_uuid();
}

// Used here only to compare chords, not to store them. The order of parts and their names stay, so
// "Alt+Ctrl" and "Ctrl+Alt" are different results, as are "Ctrl+P" and "Control+P".
std::string normalized_chord(std::string_view chord) {
  std::string out;
  for (const auto& part : chord_parts(chord)) {
    if (!out.empty()) out.push_back('+');
    out += ascii_lower(part);
  }
  return out;
}

std::vector<std::string> sanitize_hotkey_list(const std::vector<std::string>& list, const std::string& fallback) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    if (out.size() == 3) break;
    const std::string_view trimmed = trim(entry);
    if (!is_valid_chord(chord_parts(trimmed))) continue;
    // Duplicates are judged by the normalised form, but the first spelling is kept: {"Ctrl+P",
    // "ctrl + p", "P", "Alt"} gives {"Ctrl+P", "Alt"}.
    if (!seen.insert(normalized_chord(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  if (out.empty()) out.push_back(fallback);
  return out;
}

bool is_kept_retention_days(std::optional<std::uint16_t> days) {
  return !days.has_value() || *days == 1 || *days == 7 || *days == 30;
}

void repair_settings(records::DictationSettings& settings, const std::optional<StoreProbe>& probe) {
  if (!is_kept_retention_days(settings.history_retention_days)) settings.history_retention_days.reset();

  // Static because the table below holds their addresses; a temporary would be gone by the time
  // the loops read it.
  static const std::optional<std::string> kNoSingle;
  static const std::optional<std::vector<std::string>> kNoList;
  const StoredSettingsProbe* p = probe.has_value() && probe->settings.has_value() ? &*probe->settings : nullptr;
  std::array<ModeShortcuts, 3> modes = {{
      {&settings.polish_hotkey, &settings.polish_hotkeys, p ? &p->polish_hotkey : &kNoSingle,
       p ? &p->polish_hotkeys : &kNoList, "RightAlt", {"Control+Alt+P", "CommandOrControl+Shift+L"}, "Alt"},
      {&settings.translate_hotkey, &settings.translate_hotkeys, p ? &p->translate_hotkey : &kNoSingle,
       p ? &p->translate_hotkeys : &kNoList, "RightAlt+RightShift", {"Control+Alt+T", "CommandOrControl+Shift+T"},
       "Alt+Shift"},
      {&settings.ask_hotkey, &settings.ask_hotkeys, p ? &p->ask_hotkey : &kNoSingle, p ? &p->ask_hotkeys : &kNoList,
       "RightAlt+Space", {"Control+Alt+J", "CommandOrControl+Shift+J"}, "Alt+Space"},
  }};

  std::array<std::string, 3> singles, firsts;
  std::array<std::vector<std::string>, 3> lists;
  for (std::size_t m = 0; m < 3; ++m) {
    const auto& mode = modes[m];
    // What the file really contained goes before the parsed value. A missing list is built from
    // the single shortcut, whereas a stored empty list stays empty and only `firsts` falls back to
    // the single one.
    singles[m] = mode.probe_single->has_value() ? **mode.probe_single : *mode.single;
    lists[m] = mode.probe_list->has_value() ? **mode.probe_list : std::vector<std::string>{singles[m]};
    firsts[m] = mode.probe_list->has_value() && !(*mode.probe_list)->empty() ? (*mode.probe_list)->front() : singles[m];
  }
  // Both sets are recognised only when all three modes match exactly, which is why the values of
  // all modes are gathered before the first one is changed.
  const bool outdated_set_a = singles[0] == "Alt+P" && singles[1] == "Alt+Space" && singles[2] == "Alt+Shift";
  const bool outdated_set_b = firsts[0] == "Alt" && firsts[1] == "Alt+Shift" && firsts[2] == "Alt+Space";
  for (std::size_t m = 0; m < 3; ++m) {
    const auto& mode = modes[m];
    std::string single = singles[m];
    std::vector<std::string> list = lists[m];
    // A match here discards the mode's whole list, not just one entry: polish with "Control+Alt+P"
    // and a second chord "Ctrl+K" ends up as {"RightAlt"}.
    if (outdated_set_a || outdated_set_b ||  single.empty() || single == mode.outdated[0] ||
        single == mode.outdated[1] || has_fn_part(single)) {
      single = std::string(mode.current);
      list = {single};
    }
    // Unlike the reset above, this swaps single entries and keeps the rest: for polish, {"alt",
    // "Ctrl+K"} becomes {"RightAlt", "Ctrl+K"}.
    const std::string earlier = normalized_chord(mode.earlier_name);
    if (normalized_chord(single) == earlier) single = std::string(mode.current);
    for (auto& entry : list)
      if (normalized_chord(entry) == earlier) entry = std::string(mode.current);
    // Runs after the swap, so {"Alt", "RightAlt"} shrinks to one entry. The result is never empty,
    // which makes front() valid below and keeps the single shortcut equal to the first in the
    // list.
    list = sanitize_hotkey_list(list, single);
    *mode.single = list.front();
    *mode.list = std::move(list);
  }

  const std::string_view microphone = trim(settings.microphone_device_id);
  if (microphone.empty() || microphone.size() > 256 || microphone == "communications")
    settings.microphone_device_id = "auto";
  else
    settings.microphone_device_id = std::string(microphone);
  // A stored false is overwritten on each load, which then counts as a change and causes a save.
  settings.show_in_dock = true;
}

void repair_account_profiles(LocalStore& store) {
  const std::string current = account_key(store.data.login);
  const HistoryRetentionPolicy from_settings{store.data.settings.keep_history,
                                             store.data.settings.history_retention_days};
  for (auto& [key, profile] : store.data.account_profiles) {
    normalize_history_list(profile.history, store.seams);
    // The settings describe the current login only, so just its profile inherits their policy.
    // Other profiles without one keep history with no day count.
    if (!profile.history_retention.has_value())
      profile.history_retention = key == current ? from_settings : HistoryRetentionPolicy{true, std::nullopt};
    if (!is_kept_retention_days(profile.history_retention->history_retention_days))
      profile.history_retention->history_retention_days.reset();
  }
  if (store.data.account_profiles.empty()) {
    store_account_profile(store);
    return;
  }
  // Creates the entry when the login has no profile yet. The loop above has not seen such an
  // entry, so it needs its policy set here, before it is activated.
  auto& entry = store.data.account_profiles[current];
  if (!entry.history_retention.has_value()) entry.history_retention = from_settings;
  activate_account_profile(store, current);
}

void normalize_history_list(std::vector<records::HistoryItem>& items, const StoreSeams& seams) {
  for (auto& item : items) {
    // Recounted from the text each time; the stored number is not relied on.
    item.character_count = seams.count_visible_characters(item.source);
    if (item.duration_ms == 0u) item.duration_ms.reset();
  }
  // Stable, so items with equal created_at keep their stored order and repeated loads do not
  // reshuffle them.
  std::stable_sort(items.begin(), items.end(),
                   [](const records::HistoryItem& a, const records::HistoryItem& b) { return a.created_at > b.created_at; });
}

}  // namespace velmora::store
