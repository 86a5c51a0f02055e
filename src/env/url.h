#pragma once

// URL parsing as browsers do it (the WHATWG URL Standard), for the checks of
// configured service addresses. curl's URL API does the parsing; this layer
// adds what WHATWG asks beyond it: stripping and tab removal, lower-case
// scheme and host, the slash and backslash forms of special schemes, IDNA for
// non-ASCII hosts, IPv4 number forms, forbidden host code points, and
// percent-encoding of spaces and the like in path, query and fragment.
//
// Contract: parse_url either returns the parts of a URL a browser would also
// accept, or an error whose message is the parser's description (English).
// `has_query` / `has_fragment` say whether the text holds the "?" / "#"
// separator, even with nothing behind it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::url {

struct ParsedUrl {
  std::string href;      // the serialised URL
  std::string scheme;    // lower case, without ":"
  std::string host;      // normalised; IPv6 in brackets; empty when the URL has none
  std::string username;  // as written (percent-encoded)
  std::string password;  // empty when none
  std::optional<int> port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  bool has_host() const { return !host.empty(); }
};

Result<ParsedUrl> parse_url(std::string_view text);

// application/x-www-form-urlencoded names and values: split at "&", "+" read
// as a space, percent sequences decoded (invalid ones kept), then UTF-8
// decoded with replacement.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// The URL Standard's application/x-www-form-urlencoded serializer (what
// URLSearchParams writes): ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte is percent-encoded in upper-case hex.
std::string form_urlencode(std::string_view text);
// "name=value" pairs joined by "&", each side encoded as above.
std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velmora::url
