/*
 * Parses absolute URLs the way browsers do, with curl doing the splitting and ICU the
 * international host names. parse_url cleans the input and finds the scheme, then either cuts an
 * opaque URL by hand or rewrites the text into a strict form that curl accepts. The curl result
 * then has its host normalised and its default port removed before the final address is read back,
 * so the separate fields and href agree. parse_form_query is independent of this and decodes a
 * query into pairs. The only shared state is the ICU handle, which is opened once.
 */
#include "env/url.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>

#include "common/text.h"

namespace velmora::url {
namespace {

Error url_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// Plain range checks do not depend on the locale and accept negative char values, which the
// <cctype> functions do not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// These schemes get the browser's lenient slash handling and host normalisation; for others the
// host is kept as curl returns it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// No value means the scheme has no default, so an explicit port is then always kept.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// WHATWG strips leading and trailing C0 controls and spaces and removes tabs
// and line breaks anywhere.
std::string strip_input(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  // Spaces inside the text survive this step; those after the host are percent-encoded later.
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Bytes curl refuses in path, query and fragment, which a browser instead
// percent-encodes.
std::string encode_after_authority(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative, fail the comparison and
    // index hex out of range. "é" is the bytes C3 A9 and becomes "%C3%A9". A "%" is left alone so
    // that existing escapes are not encoded twice.
    const auto byte = static_cast<unsigned char>(c);
    const bool encode = byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                        c == '{' || c == '}';
    if (encode) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Lets parse_with_curl return early on any error without leaking the handle.
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part and frees curl's own string. A part that is absent gives nothing, which callers
// turn into an empty text or an unset port.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  // A bare "0x" passes this test, leaves no digits and counts as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Rejects 8 and 9 in an octal part: "010" is 8, but "09" is no number.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // far beyond any valid part; stops overflow
  }
  return value;
}

// Always returns at least one part, even for an empty host, so callers may use back(). One
// trailing dot is dropped: "1.2.3.4." gives four parts, while an empty part in the middle stays
// and makes parse_ipv4 fail.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host must be an IPv4 address. The digits test catches what ipv4_number
// refuses: "a.09" counts as numeric and is then rejected by parse_ipv4 instead of passing as a
// name.
bool ends_in_number(std::string_view host) {
  const auto parts = split_dots(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return url_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return url_error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error("invalid IPv4 address");
  }
  // The room left for the last part: 256 with four parts, 2^24 with two and 2^32 with one. The
  // count is between 1 and 4 here, so the shift stays in range.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return url_error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

const UIDNA* uts46() {
  // WHATWG's domain-to-ASCII: non-transitional, bidi and joiner checks, no
  // STD3 rules, no DNS length or hyphen checks (those errors are ignored below).
  static const UIDNA* idna = [] {
    // Opened once, under the language's guard for static locals, and kept for the whole process.
    // If opening fails, the null result is kept too, and every later host with a special scheme is
    // refused.
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

Result<std::string> domain_to_ascii(const std::string& host) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return url_error("IDNA is unavailable");
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  // A result longer than the buffer sets a failure status and is refused below, so length never
  // exceeds the array when the string is built.
  const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return url_error("invalid international domain name");
  return std::string(out.data(), static_cast<std::size_t>(length));
}

// Needed because the conversion runs without STD3 rules and so lets ASCII punctuation through.
// Characters such as "/", "@" or ":" in a host would change where it ends once the address is
// written out again.
bool has_forbidden_domain_code_point(std::string_view host) {
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    switch (c) {
      case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
      case ']': case '^': case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The order matters: conversion can turn full-width digits and dots into ASCII ones, so the checks
// for forbidden characters and for IPv4 must look at the converted name.
Result<std::string> normalise_special_host(const std::string& host) {
  auto ascii = domain_to_ascii(host);
  if (!ascii.has_value()) return ascii;
  if (ascii.value().empty() || has_forbidden_domain_code_point(ascii.value())) return url_error("Bad hostname");
  if (ends_in_number(ascii.value())) return parse_ipv4(ascii.value());
  return ascii;
}

// "mailto:x" and the like: a scheme and an opaque path, no host.
ParsedUrl opaque_url(std::string scheme, std::string_view rest) {
  ParsedUrl parsed;
  parsed.scheme = std::move(scheme);
  // The fragment is cut off first, because a "?" after "#" belongs to it. For "a@b?s=1#y?z" the
  // path is "a@b", the query "s=1" and the fragment "y?z".
  const std::size_t hash = rest.find('#');
  const std::string_view before_hash = rest.substr(0, hash);
  const std::size_t question = before_hash.find('?');
  parsed.path = std::string(before_hash.substr(0, question));
  if (question != std::string_view::npos) {
    parsed.has_query = true;
    parsed.query = std::string(before_hash.substr(question + 1));
  }
  if (hash != std::string_view::npos) {
    parsed.has_fragment = true;
    parsed.fragment = std::string(rest.substr(hash + 1));
  }
  parsed.href = parsed.scheme + ":" + std::string(rest);
  return parsed;
}

// Expects the strict form built by parse_url. Host and port are corrected inside the curl handle
// as well as in the result, since href is produced from the handle at the end.
Result<ParsedUrl> parse_with_curl(const std::string& scheme, const std::string& normalised) {
  CurlUrl handle(curl_url());
  if (!handle) return url_error("out of memory");
  // Without this flag curl refuses schemes it has no support for, and custom schemes with "//"
  // could not be parsed.
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return url_error(curl_url_strerror(set));

  ParsedUrl parsed;
  parsed.scheme = scheme;
  std::string host = get_part(handle.get(), CURLUPART_HOST).value_or("");
  // A bracketed IPv6 address must bypass the domain conversion, which would refuse its brackets
  // and colons; only its letter case is unified.
  if (!host.empty() && host.front() == '[') {
    parsed.host = text::ascii_lower(host);
  } else if (!host.empty() && is_special(scheme)) {
    auto normal = normalise_special_host(host);
    if (!normal.has_value()) return normal.error();
    parsed.host = normal.value();
  } else {
    parsed.host = host;
  }
  if (parsed.host != host) curl_url_set(handle.get(), CURLUPART_HOST, parsed.host.c_str(), 0);

  parsed.username = get_part(handle.get(), CURLUPART_USER).value_or("");
  parsed.password = get_part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (auto port = get_part(handle.get(), CURLUPART_PORT)) {
    // curl has already refused ports that are not numbers or exceed 65535, so the conversion does
    // not throw.
    parsed.port = std::stoi(*port);
    if (parsed.port == default_port(scheme)) {
      parsed.port.reset();
      curl_url_set(handle.get(), CURLUPART_PORT, nullptr, 0);
    }
  }
  parsed.path = get_part(handle.get(), CURLUPART_PATH).value_or("");
  if (auto query = get_part(handle.get(), CURLUPART_QUERY)) parsed.query = *query;
  if (auto fragment = get_part(handle.get(), CURLUPART_FRAGMENT)) parsed.fragment = *fragment;
  parsed.href = get_part(handle.get(), CURLUPART_URL).value_or(normalised);
  return parsed;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects raw bytes first and decodes UTF-8 only at the end, because one character may span
// several escapes. "%2B" gives a real plus sign while "+" gives a space. An incomplete or
// malformed escape stays as written, so "100%" is unchanged.
std::string form_decode(std::string_view part) {
  std::string bytes;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < part.size() && hex_digit_value(part[i + 1]) >= 0 &&
               hex_digit_value(part[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(part[i + 1]) * 16 + hex_digit_value(part[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::decode_utf8_lossy(bytes);
}

}  // namespace

// Accepts absolute URLs only: text without a valid scheme before the first ":" is an error, not a
// relative path.
Result<ParsedUrl> parse_url(std::string_view text) {
  const std::string input = strip_input(text);

  std::size_t colon = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return url_error("relative URL without a base");
  while (colon < input.size() && input[colon] != ':') {
    const char c = input[colon];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return url_error("relative URL without a base");
    }
    ++colon;
  }
  if (colon == input.size()) return url_error("relative URL without a base");
  const std::string scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string rest = input.substr(colon + 1);

  // Without "//" a non-special scheme has no host to parse, so curl is not involved and the rest
  // is kept without encoding.
  if (!is_special(scheme) && rest.rfind("//", 0) != 0) return opaque_url(scheme, rest);

  std::string authority_and_rest;
  if (is_special(scheme) && scheme != "file") {
    // Browsers read any run of slashes and backslashes after a special
    // scheme as the "//" before the host, and backslashes as slashes up to
    // the query.
    const std::size_t stop = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < stop; ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
    const std::size_t host_start = rest.find_first_not_of('/');
    if (host_start != std::string::npos) authority_and_rest = rest.substr(host_start);
  } else {
    // Non-special schemes reach here only with "//"; "file:" may come without.
    authority_and_rest = rest.rfind("//", 0) == 0 ? rest.substr(2) : rest;
  }
  const std::size_t authority_end = authority_and_rest.find_first_of("/?#");
  std::string normalised = scheme + "://" + authority_and_rest.substr(0, authority_end);
  // Only the part behind the authority is encoded. The host must keep its original bytes, because
  // ICU needs the characters and not their escapes.
  if (authority_end != std::string::npos) normalised += encode_after_authority(authority_and_rest.substr(authority_end));

  auto parsed = parse_with_curl(scheme, normalised);
  if (!parsed.has_value()) return parsed;
  const std::size_t hash = input.find('#');
  parsed.value().has_fragment = hash != std::string::npos;
  parsed.value().has_query = input.substr(0, hash).find('?') != std::string::npos;
  return parsed;
}

// Splits before decoding, so an escaped "%26" or "%3D" cannot act as a separator. "a=1&&b" gives
// ("a", "1") and ("b", ""): empty pieces are skipped and a missing "=" means an empty value.
// Repeated names are kept in order, and only the first "=" of a piece divides it.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, equals)),
                         equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace velmora::url
