/*
 * Gives the shared enumerations their JSON names and the functions that read and write them. Each
 * name table feeds both directions: the readers match a text against it, and wire_name takes the
 * text from it for the value writers. AssistantMode has a hand-written reader that checks the kind
 * of token first; the other enumerations get theirs from the macro.
 */
#include "records/payload_enums.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"

namespace velmora::json {

// Names are paired with enumerators by position, counting from 0: recording has the value 2 and so
// takes the third text. A new enumerator needs its text at the same position and a larger array
// size, here and in the tables below.
template <>
struct Enumeration<records::RecorderStatus> {
  static constexpr std::string_view name = "RecorderStatus";
  static constexpr std::array<std::string_view, 5> names = {"idle", "connecting", "recording", "processing",
                                                            "ready"};
};
template <>
struct Enumeration<records::AssistantMode> {
  static constexpr std::string_view name = "AssistantMode";
  static constexpr std::array<std::string_view, 3> names = {"dictate", "translate", "ask"};
};
template <>
struct Enumeration<records::RecorderStartSource> {
  static constexpr std::string_view name = "RecorderStartSource";
  static constexpr std::array<std::string_view, 2> names = {"hotkey", "other"};
};
template <>
struct Enumeration<records::PermissionKind> {
  static constexpr std::string_view name = "PermissionKind";
  static constexpr std::array<std::string_view, 2> names = {"microphone", "accessibility"};
};
// The texts use hyphens where the enumerators need underscores: not_determined, value 1, is
// written as "not-determined".
template <>
struct Enumeration<records::PermissionStatus> {
  static constexpr std::string_view name = "PermissionStatus";
  static constexpr std::array<std::string_view, 5> names = {"granted", "not-determined", "denied", "restricted",
                                                            "unavailable"};
};
template <>
struct Enumeration<records::PermissionIssue> {
  static constexpr std::string_view name = "PermissionIssue";
  static constexpr std::array<std::string_view, 3> names = {"no-input-device", "no-sound", "device-error"};
};

}  // namespace velmora::json

namespace velmora::records {

VELMORA_JSON_ENUMERATION(RecorderStatus)
// Only the name or the single-key object names a mode; every other value is
// refused as not being either form.
bool read_value(json::TokenReader& reader, AssistantMode& value) {
  // Only peeked, not taken, because read_enumeration below has to find this same token still at
  // the front of the reader.
  const json::Token& token = reader.peek();
  if (token.kind != json::TokenKind::string && token.kind != json::TokenKind::begin_object) {
    // A number such as 3 ends here: the token is taken from the reader and reported as the wrong
    // type. An object passes this test whatever its members are and is judged by read_enumeration.
    return reader.fail_invalid_type(reader.next(), "string or map");
  }
  return json::read_enumeration(reader, value);
}
void write_value(json::Writer& writer, const AssistantMode& value) { json::write_enumeration(writer, value); }
VELMORA_JSON_ENUMERATION(RecorderStartSource)
VELMORA_JSON_ENUMERATION(PermissionKind)
VELMORA_JSON_ENUMERATION(PermissionStatus)
VELMORA_JSON_ENUMERATION(PermissionIssue)

std::string_view wire_name(RecorderStatus value) { return json::enumeration_name(value); }
std::string_view wire_name(AssistantMode value) { return json::enumeration_name(value); }
std::string_view wire_name(RecorderStartSource value) { return json::enumeration_name(value); }
std::string_view wire_name(PermissionKind value) { return json::enumeration_name(value); }
std::string_view wire_name(PermissionStatus value) { return json::enumeration_name(value); }
std::string_view wire_name(PermissionIssue value) { return json::enumeration_name(value); }

// The name is copied into a std::string, so the JSON value owns its text instead of pointing at
// the view.
nlohmann::ordered_json recorder_status_to_value(RecorderStatus status) { return std::string(wire_name(status)); }

nlohmann::ordered_json assistant_mode_to_value(AssistantMode mode) { return std::string(wire_name(mode)); }

// A member already stored under this key is replaced; otherwise the mode is appended after the
// members added so far.
void serialize_mode_field(nlohmann::ordered_json& object, std::string_view key, AssistantMode mode) {
  object[std::string(key)] = assistant_mode_to_value(mode);
}

}  // namespace velmora::records
