// The web interface's diagnostic entries. The JSON handling of this module is
// kept in this file so that it can move onto the record layer as one piece.

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/log_facility.h"
#include "diagnostics/redact.h"
#include "common/text.h"

namespace velmora::diagnostics {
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

// User-text keys must match exactly, letter case included, while the other lists are compared with
// the lower-cased key. Fragments match anywhere, so "accessToken" becomes "accesstoken" and is
// caught by "token". The short names in extra_sensitive_keys are compared whole, because as
// fragments they would hit ordinary words: "design" contains "sign" yet is kept. An empty key
// matches nothing.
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

Error argument_error(std::string_view detail) {
  return make_error(ErrorCode::invalid_argument,
                    "invalid args `entry` for command `write_diagnostic_log`: " + std::string(detail));
}

// nlohmann keeps the last of two equal keys; the entry record refuses them,
// so the parser's callback watches the keys of the entry object itself.
struct DuplicateWatch {
  // One frame per object that is open at this point of the parse; keys are collected only while
  // is_entry is set.
  struct Frame {
    bool is_entry = false;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  bool next_object_is_entry = false;
  std::optional<std::string> duplicate;

  // Tracks nesting through the parser's events. For {"entry":{"level":"a","level":"b"}} the outer
  // object pushes a plain frame, the key "entry" at depth one sets next_object_is_entry, and the
  // inner object_start turns that into a frame with is_entry. The second "level" then fails to
  // insert and is stored in duplicate.
  bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        frames.push_back({next_object_is_entry, {}});
        next_object_is_entry = false;
        break;
      case Event::key: {
        const std::string key = parsed.get<std::string>();
        // Only the first repeated key is kept for the error text. Repeats inside the payload's own
        // objects are not recorded, since their frames are not entry frames.
        if (frames.back().is_entry && !frames.back().keys.insert(key).second && !duplicate) duplicate = key;
        next_object_is_entry = frames.size() == 1 && key == "entry";
        break;
      }
      case Event::object_end:
        frames.pop_back();
        break;
      default:
        // A scalar or an array start after the key "entry" clears the flag. Without this, an
        // object inside an entry written as an array would be taken for the entry itself.
        next_object_is_entry = false;
        break;
    }
    // Returning false would make the parser discard the value, so the watch keeps everything and
    // reports through duplicate instead.
    return true;
  }
};

Result<std::string> text_field(const nlohmann::json& value, std::string_view name) {
  if (!value.is_string()) return argument_error("invalid type for field `" + std::string(name) + "`, expected a string");
  return value.get<std::string>();
}

// Both forms of the entry end here. The three texts are checked in order and the first wrong type
// is the one reported; the payload may be any JSON value, null included. It is written out again
// from the parsed value, so whitespace between tokens is gone and object keys come out sorted.
Result<ClientLogEntry> entry_from(const nlohmann::json& level, const nlohmann::json& scope,
                                  const nlohmann::json& phase, const nlohmann::json& payload) {
  auto level_text = text_field(level, "level");
  if (!level_text.has_value()) return level_text.error();
  auto scope_text = text_field(scope, "scope");
  if (!scope_text.has_value()) return scope_text.error();
  auto phase_text = text_field(phase, "phase");
  if (!phase_text.has_value()) return phase_text.error();
  return ClientLogEntry{level_text.value(), scope_text.value(), phase_text.value(), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

// Works depth first, moving each child out, cleaning it and putting it back. The key is judged
// before the type, so an object or array under a redacted key is replaced as a whole and never
// entered. Numbers, booleans and null under other keys pass unchanged.
nlohmann::json redact_log_text(nlohmann::json value, std::string_view key) {
  if (is_redacted_key(key)) return "[redacted]";
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Exactly 500 characters pass untouched; 501 become the first 500 followed by the marker.
    if (text::count_scalars(text) > long_text_limit) {
      return std::string(text::first_scalars(text, long_text_limit)) + "...[truncated]";
    }
    return value;
  }
  if (value.is_array()) {
    // Elements have no key of their own, and the empty key matches no list, so only their content
    // decides.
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
  DuplicateWatch watch;
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an ordinary error.
  const nlohmann::json args = nlohmann::json::parse(
      args_json,
      [&watch](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return watch.on_event(event, parsed);
      },
      false);
  if (args.is_discarded() || !args.is_object()) return argument_error("the arguments are not a JSON object");
  const auto entry = args.find("entry");
  if (entry == args.end()) return argument_error("command write_diagnostic_log missing required key entry");
  // Tested before the shape of the entry, so a repeated key is reported even when another field is
  // missing.
  if (watch.duplicate) return argument_error("duplicate field `" + *watch.duplicate + "`");

  if (entry->is_array()) {
    if (entry->size() != 4) return argument_error("invalid length " + std::to_string(entry->size()) +
                                                  ", expected struct ClientLogEntry with 4 elements");
    return entry_from((*entry)[0], (*entry)[1], (*entry)[2], (*entry)[3]);
  }
  if (!entry->is_object()) return argument_error("invalid type, expected struct ClientLogEntry");
  for (const char* name : {"level", "scope", "phase", "payload"}) {
    if (!entry->contains(name)) return argument_error("missing field `" + std::string(name) + "`");
  }
  return entry_from(entry->at("level"), entry->at("scope"), entry->at("phase"), entry->at("payload"));
}

std::string diagnostic_entry_message(const ClientLogEntry& entry) {
  nlohmann::json payload = nlohmann::json::parse(entry.payload_json, nullptr, false);
  // A null payload keeps the line complete: scope and phase are still logged.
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
  // Both levels an entry can map to pass the minimum, so this is false only while no facility is
  // installed. It spares parsing and cleaning a payload that nobody would receive.
  if (!log_enabled(level)) return;
  log_record(level, diagnostics_target, diagnostic_entry_message(entry));
}

}  // namespace velmora::diagnostics
