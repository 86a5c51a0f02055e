#pragma once

// Typed reading of command arguments. A command's JSON arguments are members
// of one argument object, each read by its key into the form its type asks
// for; the first that fails ends the call with an argument error naming the
// command and the key.
//
// Rules (for every kind):
// - absent key: no value for an optional, else "missing required key";
// - null: no value for an optional, the value null for any-JSON, else an error;
// - integers: the token must be an integer (3.0 and 1e3 are refused: the JSON
//   DOM keeps integer and fraction tokens apart); a count refuses negatives,
//   a small count values above 65,535;
// - named records: an object, or an array of the record's values, handed to
//   the record's reader when the record layer has one (record_readers()).
//
// Internal to the command table: includes nlohmann/json.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace velmora::lib {

enum class ArgKind {
  invalid = 0,
  text,
  boolean,
  count,        // 0 .. 2^64-1
  integer,      // -2^63 .. 2^63-1
  small_count,  // 0 .. 65,535
  list_of_text,
  list_of_record,
  bytes,  // array of 0 .. 255
  any_json,
  enumeration,
  record,
  channel,  // {"__velmoraChannel": id}, opened by the calling page
};

struct ParamSpec {
  std::string_view key;
  ArgKind kind = ArgKind::invalid;
  bool optional = false;
  std::string_view type_name;  // record or enumeration name
};

// One read argument: monostate for an optional without value.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, std::vector<std::string>,
                              std::vector<std::uint8_t>, nlohmann::json, shell::ChannelSender>;

// A record's reader: checks that a JSON value is a well-formed record.
using RecordReader = std::function<Result<void>(const nlohmann::json& value)>;
// Readers by record name; a name without one is checked for the record's
// shape only (an object or an array).
const std::map<std::string_view, RecordReader>& record_readers();
// The accepted names of an enumeration, empty for an unknown one.
std::vector<std::string_view> enumeration_names(std::string_view type_name);

// Opens the channel with the given id for the calling page.
using ChannelOpener = std::function<shell::ChannelSender(std::uint64_t channel_id)>;

Result<ArgValue> read_argument(const nlohmann::json& arguments, const ParamSpec& param, std::string_view command,
                               const ChannelOpener& open_channel);

// The arguments' JSON text as a value, with the first key that one object
// of it holds twice (the value keeps only the last of them, so a reader of
// the value can no longer see it).
struct DuplicateKey {
  std::string argument;    // the top-level key it lies under
  std::string key;         // the key given twice
  bool top_level = false;  // the argument itself was given twice
};
struct ParsedArguments {
  nlohmann::json value;  // discarded (is_discarded()) when the text is not JSON
  std::optional<DuplicateKey> duplicate;
};
ParsedArguments parse_arguments(std::string_view text);

// The argument error for a duplicate key met in reading `param`, if any: the
// argument given twice, or, inside a record, any key given twice in it.
std::optional<std::string> duplicate_key_error(const ParsedArguments& parsed, const ParamSpec& param,
                                               std::string_view command);

// "invalid args `key` for command `command`: detail"
std::string argument_error(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace velmora::lib
