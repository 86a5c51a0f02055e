/*
 * Judges a focus by the application in the window and, for a browser, by the site it shows.
 * classify_focus_fallback looks up the application name and for a listed browser calls
 * browser_site, which reads the window's edit elements and passes their values to site_of_url.
 * System calls and tables come in through ClassifierSystem, and nothing is remembered between
 * calls.
 */
#include "travik/focus_classifier.h"

#include <algorithm>

namespace travik {
namespace {

// Limits how many elements browser_site reads values and names from; the search has already
// collected the whole list by then.
constexpr std::size_t kMaxEditElements = 128;
constexpr std::u16string_view kUnknownSite = u"unknown";
constexpr std::u16string_view kAddressBarLabels[] = {u"address and search bar", u"address bar",
                                                     u"search or enter address", u"location", u"url"};

char16_t ascii_lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit; }

std::u16string lowered(std::u16string_view text) {
  std::u16string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// start must already be lower case, since text alone is lowered.
bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() && lowered(text.substr(0, start.size())) == start;
}

bool listed(const std::vector<std::u16string>& list, std::u16string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_trimmed_space(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

bool is_meeting_site(const ClassifierTable& table, std::u16string_view host) {
  if (!table.meeting_host.empty() && host == table.meeting_host) return true;
  const std::u16string_view domain = table.meeting_domain;
  if (domain.empty()) return false;
  // The dot check keeps lookalike hosts out. With the domain zoom.us, eu.zoom.us passes because
  // the unit at 10 - 7 - 1 = 2 is a dot, while notzoom.us has a t there and fails.
  return host == domain || (host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
                            host[host.size() - domain.size() - 1] == u'.');
}

}  // namespace

std::string_view focus_state_word(FocusState state) {
  switch (state) {
    case FocusState::in_textbox:
      return "in-textbox";
    case FocusState::not_in_textbox:
      return "not-in-textbox";
    case FocusState::unknown:
      // Leaves the switch, so a value outside the enumerators also gets the word below.
      break;
  }
  return "unknown";
}

// Built on the first call and shared afterwards. A browser must stand in both the first and the
// second list, because the application check comes before the browser check.
const ClassifierTable& default_classifier_table() {
  // Opera and Firefox by their executables (opera.exe, firefox.exe), so that
  // they reach the site step like the other browsers.
  static const ClassifierTable table{
      {u"Cursor", u"slack", u"GitHubDesktop", u"Discord", u"Spotify", u"chrome", u"brave", u"Arc", u"msedge",
       u"opera", u"firefox", u"Notepad", u"Windsurf"},
      {u"chrome", u"msedge", u"firefox", u"opera", u"brave"},
      {u"chatgpt.com", u"claude.ai", u"gemini.google.com", u"github.com", u"google.com", u"replit.com",
       u"lovable.dev"},
      u"meet.google.com",
      u"zoom.us",
  };
  return table;
}

std::u16string site_of_url(std::u16string_view text, const ClassifierSystem& system) {
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  std::u16string url(text);
  if (!starts_with_ignoring_case(url, u"http://") && !starts_with_ignoring_case(url, u"https://")) {
    const std::size_t colon = url.find(u':');
    // With no slash, find gives npos, the largest value, so a colon still counts as coming first.
    // example.com:8080 goes on because a digit follows the colon, example.com/a:b because the
    // slash is earlier, and about:blank stops here.
    const std::size_t slash = url.find(u'/');
    // "word:" with no port after it is another scheme (mailto:, about:...).
    if (colon != std::u16string::npos && colon < slash &&
        (colon + 1 == url.size() || url[colon + 1] < u'0' || url[colon + 1] > u'9')) {
      return {};
    }
    url = u"https://" + url;
  }
  const std::optional<CrackedUrl> cracked = system.crack_url(url);
  if (!cracked || !cracked->http_or_https) return {};
  std::u16string host = lowered(cracked->host);
  if (host.find(u'.') == std::u16string::npos) return {};
  if (host.size() > 3 && host.compare(0, 4, u"www.") == 0) host.erase(0, 4);
  // A path of just "/" is not added, so the bare meeting host stays comparable with the table. The
  // path keeps its case, unlike the host.
  if (is_meeting_site(system.table, host) && cracked->path.size() > 1) host += cracked->path;
  return host;
}

std::u16string browser_site(mirelle::Automation& automation, std::uint64_t window, const ClassifierSystem& system) {
  std::unique_ptr<mirelle::AutomationElement> root = automation.element_from_handle(window);
  if (!root) return std::u16string(kUnknownSite);
  auto edits = root->find_descendants_of_type(mirelle::kControlTypeEdit);
  if (!edits || edits->empty()) return std::u16string(kUnknownSite);
  // The first edit that holds a web address but lacks an address bar label. It is returned when no
  // labelled edit turns up, for example when the label is in another language.
  std::optional<std::u16string> fallback;
  const std::size_t count = std::min(edits->size(), kMaxEditElements);
  for (std::size_t i = 0; i < count; ++i) {
    mirelle::AutomationElement* element = (*edits)[i].get();
    if (element == nullptr) continue;
    std::unique_ptr<mirelle::AutomationValuePattern> value_pattern = element->value_pattern();
    if (!value_pattern) continue;
    const std::optional<std::u16string> value = value_pattern->value();
    if (!value) continue;
    std::u16string site = site_of_url(*value, system);
    if (site.empty()) continue;
    // The name is read after the value has proved to be an address, which spares a call for other
    // edits. A missing name counts as empty and matches no label.
    const std::u16string name = lowered(element->name().value_or(std::u16string()));
    for (std::u16string_view label : kAddressBarLabels) {
      if (name.find(label) != std::u16string::npos) return site;
    }
    if (!fallback) fallback = std::move(site);
  }
  return fallback.value_or(std::u16string(kUnknownSite));
}

FocusState classify_focus_fallback(mirelle::Automation& automation, std::uint64_t window,
                                   const ClassifierSystem& system) {
  const std::u16string app = system.window_app_name(window);
  // Checked first, so an unlisted application costs no search through its elements.
  if (!listed(system.table.known_applications, app)) return FocusState::unknown;
  const std::u16string site =
      listed(system.table.browsers, app) ? browser_site(automation, window, system) : std::u16string(kUnknownSite);
  return site.empty() || listed(system.table.known_sites, site) ? FocusState::not_in_textbox : FocusState::unknown;
}

}  // namespace travik
