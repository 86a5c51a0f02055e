#pragma once

// The one place that decides whether a page may make a call.
//
// Built-in operations ("plugin:<group>|<name>", answered by the shell itself)
// are allowed by an access list: each operation has grants, each grant names
// the window labels (exact, no patterns) whose pages may call it. Every grant
// is for pages of the program's own embedded origin; no other origin has any.
// The program's own commands are not on the list: a page of our origin may
// call them from any window, and each command checks what it must itself.
//
// A page of any other origin gets nothing: no built-in operation and no
// program command, whatever its window's label.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::shell {

// The scheme and host every window of ours loads its page from.
inline constexpr char kOwnScheme[] = "velmora";
inline constexpr char kOwnHost[] = "localhost";
inline constexpr char kOwnOrigin[] = "velmora://localhost";

enum class PageOrigin { invalid = 0, own, foreign };

struct Grant {
  std::vector<std::string> labels;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Capability {
  // Operation name -> its grants. An operation without an entry is refused.
  std::map<std::string, std::vector<Grant>, std::less<>> grants;

  void grant(const std::string& operation, std::vector<std::string> labels);
  std::size_t operation_count() const { return grants.size(); }
};

// "plugin:" commands are the shell's; every other name is the program's.
bool is_builtin_operation(std::string_view command);

// Whether the page at `url` is one of ours (scheme and host, any path).
PageOrigin origin_of_url(std::string_view url);

// `capability` empty means the backend was given no access list: built-in
// operations are then allowed to our own pages (tests of other modules and
// the program before it hands its list over); foreign pages are still refused.
Result<void> decide_access(const std::optional<Capability>& capability, std::string_view command,
                           std::string_view label, PageOrigin origin);

// The texts of the refusals, as the page sees them.
std::string foreign_page_refusal(std::string_view command);
std::string not_granted_refusal(std::string_view command, std::string_view label);

}  // namespace velmora::shell
