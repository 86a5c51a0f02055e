#pragma once

// Whether a focus that is no plain text box can be called "outside any text
// box": only in applications we know, and in the browsers among them only on
// sites we know; everything else stays "unknown", which keeps the focus
// monitor from moving the user's focus.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/automation.h"

namespace travik {

enum class FocusState { in_textbox = 0, not_in_textbox = 1, unknown = 2 };
std::string_view focus_state_word(FocusState state);

// Compared exactly: executable names without extension, lower-case hosts
// without "www.".
struct ClassifierTable {
  std::vector<std::u16string> known_applications;
  std::vector<std::u16string> browsers;
  std::vector<std::u16string> known_sites;
  std::u16string meeting_host;    // matched exactly, keeps its path
  std::u16string meeting_domain;  // exactly or as ".domain" at the host's end, keeps its path
};
const ClassifierTable& default_classifier_table();

struct CrackedUrl {
  bool http_or_https = false;
  std::u16string host;
  std::u16string path;
};
// WinHttpCrackUrl in the program; nullopt when it fails.
using UrlCracker = std::function<std::optional<CrackedUrl>(std::u16string_view url)>;

struct ClassifierSystem {
  ClassifierTable table;
  // The executable file name of the window's process without extension;
  // empty when it cannot be read.
  std::function<std::u16string(std::uint64_t window)> window_app_name;
  UrlCracker crack_url;
};

// The site shown by an address: the host (with the path for the meeting
// sites), empty when the text is no web address.
std::u16string site_of_url(std::u16string_view text, const ClassifierSystem& system);
// The site in the window's address bar, "unknown" when none can be read.
std::u16string browser_site(mirelle::Automation& automation, std::uint64_t window, const ClassifierSystem& system);
// not_in_textbox or unknown.
FocusState classify_focus_fallback(mirelle::Automation& automation, std::uint64_t window,
                                   const ClassifierSystem& system);

}  // namespace travik
