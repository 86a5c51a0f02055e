// The web interface's diagnostic entries: the entry record, its cleaning and
// its log record.

#include <nlohmann/json.hpp>

#include <array>

#include "common/json/arguments.h"
#include "common/json/record.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/log_facility.h"
#include "diagnostics/redact.h"
#include "common/text.h"

namespace velmora::json {

template <>
struct Record<diagnostics::ClientLogEntry> {
  using E = diagnostics::ClientLogEntry;
  static constexpr std::string_view name = "ClientLogEntry";
  static constexpr auto fields = std::make_tuple(required("level", &E::level), required("scope", &E::scope),
                                                 required("phase", &E::phase), required("payload", &E::payload));
};

}  // namespace velmora::json

namespace velmora::diagnostics {

VELMORA_JSON_RECORD(ClientLogEntry)

namespace {

constexpr std::string_view diagnostics_target = "velmora_lib::diagnostics";
constexpr std::size_t long_text_limit = 500;

constexpr std::array<std::string_view, 10> user_text_keys = {
    "result",     "answer",       "display",      "transcript",     "errorStack",
    "textPreview", "selectedText", "errorMessage", "lastRawMessage", "componentStack"};

// Sought in the ASCII-lower-cased key.
constexpr std::array<std::string_view, 6> sensitive_fragments = {"token",  "authorization", "password",
                                                                 "secret", "apikey",        "api_key"};
// Sign-in material the web interface carries under short or generic names:
// the request signature, session tickets and cookies, and the account's
// pc / pci / tp credentials. Matched on the lower-cased key as well.
constexpr std::array<std::string_view, 2> extra_sensitive_fragments = {"ticket", "cookie"};
constexpr std::array<std::string_view, 5> extra_sensitive_keys = {"x-api-key", "sign", "pc", "pci", "tp"};

bool is_redacted_key(std::string_view key) {
  for (std::string_view exact : user_text_keys) {
    if (key == exact) return true;
  }
  const std::string lower = text::ascii_lower(key);
  for (std::string_view fragment : sensitive_fragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  for (std::string_view fragment : extra_sensitive_fragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  for (std::string_view exact : extra_sensitive_keys) {
    if (lower == exact) return true;
  }
  return false;
}

}  // namespace

nlohmann::json redact_log_text(nlohmann::json value, std::string_view key) {
  if (is_redacted_key(key)) return "[redacted]";
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text::count_scalars(text) > long_text_limit) {
      return std::string(text::first_scalars(text, long_text_limit)) + "...[truncated]";
    }
    return value;
  }
  if (value.is_array()) {
    for (auto& element : value) element = redact_log_text(std::move(element), "");
    return value;
  }
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      member.value() = redact_log_text(std::move(member.value()), member.key());
    }
  }
  return value;
}

Result<ClientLogEntry> read_diagnostic_entry_arg(std::string_view args_json) {
  auto arguments = json::ArgumentObject::parse(args_json, "write_diagnostic_log", "entry");
  if (!arguments.has_value()) return arguments.error();
  return arguments.value().read<ClientLogEntry>("entry");
}

std::string diagnostic_entry_message(const ClientLogEntry& entry) {
  // Parsed again to hold its members in key order and to clean them; the
  // record kept the payload's text as the page sent it.
  nlohmann::json payload = nlohmann::json::parse(entry.payload.text, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;  // only a hand-built entry can hold text that is no JSON
  return "[renderer][" + text::drop_controls_and_limit(text::decode_utf8_lossy(entry.scope), 80) +
         "] phase=" + text::drop_controls_and_limit(text::decode_utf8_lossy(entry.phase), 80) +
         " payload=" + redact_log_text(std::move(payload), "").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogLevel diagnostic_entry_level(const ClientLogEntry& entry) {
  return text::ascii_iequals(entry.level, "warn") ? LogLevel::warn : LogLevel::info;
}

void write_diagnostic_log(const ClientLogEntry& entry) {
  const LogLevel level = diagnostic_entry_level(entry);
  if (!log_enabled(level)) return;
  log_record(level, diagnostics_target, diagnostic_entry_message(entry));
}

}  // namespace velmora::diagnostics
