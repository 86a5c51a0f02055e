#include "app/arguments.h"

#include <algorithm>
#include <limits>

#include "common/json/value.h"
#include "history_export/share_image.h"
#include "history_store/history_query_json.h"
#include "records/login_state.h"
#include "records/payloads.h"

namespace velmora::lib {
namespace {

using nlohmann::json;

constexpr std::size_t kShownValueBytes = 48;

std::string shown(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kShownValueBytes) text = text.substr(0, kShownValueBytes) + "...";
  return text;
}

struct Reading {
  std::string_view command;
  const ParamSpec& param;

  Error fail(std::string_view detail) const {
    return make_error(ErrorCode::invalid_argument, argument_error(command, param.key, detail));
  }
  Error expected(std::string_view what, const json& value) const {
    return fail("expected " + std::string(what) + ", got " + shown(value));
  }
};

Result<std::uint64_t> read_unsigned(const Reading& reading, const json& value, std::uint64_t maximum,
                                    std::string_view what) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= maximum) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= maximum) return static_cast<std::uint64_t>(number);
  }
  return reading.expected(what, value);
}

Result<std::int64_t> read_signed(const Reading& reading, const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  }
  return reading.expected("an integer", value);
}

Result<void> read_record(const Reading& reading, const json& value, std::string_view type_name) {
  if (!value.is_object() && !value.is_array()) {
    return reading.expected("a " + std::string(type_name) + " object or array", value);
  }
  const auto& readers = record_readers();
  auto found = readers.find(type_name);
  if (found == readers.end()) return {};
  if (auto read = found->second(value); !read.has_value()) return reading.fail(read.error().message);
  return {};
}

Result<ArgValue> read_value(const Reading& reading, const json& value, const ChannelOpener& open_channel) {
  const ParamSpec& param = reading.param;
  switch (param.kind) {
    case ArgKind::text:
      if (value.is_string()) return ArgValue(value.get<std::string>());
      return reading.expected("a string", value);
    case ArgKind::boolean:
      if (value.is_boolean()) return ArgValue(value.get<bool>());
      return reading.expected("a boolean", value);
    case ArgKind::count: {
      auto number = read_unsigned(reading, value, std::numeric_limits<std::uint64_t>::max(), "a count");
      if (!number.has_value()) return number.error();
      return ArgValue(number.value());
    }
    case ArgKind::small_count: {
      auto number = read_unsigned(reading, value, 65'535, "a small count (0 to 65535)");
      if (!number.has_value()) return number.error();
      return ArgValue(number.value());
    }
    case ArgKind::integer: {
      auto number = read_signed(reading, value);
      if (!number.has_value()) return number.error();
      return ArgValue(number.value());
    }
    case ArgKind::list_of_text: {
      if (!value.is_array()) return reading.expected("a list of strings", value);
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (const auto& element : value) {
        if (!element.is_string()) return reading.expected("a list of strings", element);
        texts.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(texts));
    }
    case ArgKind::list_of_record: {
      if (!value.is_array()) return reading.expected("a list of " + std::string(param.type_name), value);
      for (const auto& element : value) {
        if (auto read = read_record(reading, element, param.type_name); !read.has_value()) return read.error();
      }
      return ArgValue(value);
    }
    case ArgKind::bytes: {
      if (!value.is_array()) return reading.expected("an array of bytes", value);
      std::vector<std::uint8_t> bytes;
      bytes.reserve(value.size());
      for (const auto& element : value) {
        auto byte = read_unsigned(reading, element, 255, "an array of bytes (0 to 255)");
        if (!byte.has_value()) return byte.error();
        bytes.push_back(static_cast<std::uint8_t>(byte.value()));
      }
      return ArgValue(std::move(bytes));
    }
    case ArgKind::any_json:
      return ArgValue(value);
    case ArgKind::enumeration: {
      const auto names = enumeration_names(param.type_name);
      // A value is its name, or an object holding only that name with null
      // (the tagged form the web interface may send).
      std::optional<std::string> name;
      if (value.is_string()) name = value.get<std::string>();
      if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) name = value.begin().key();
      if (name) {
        for (std::string_view known : names) {
          if (known == *name) return ArgValue(*name);
        }
      }
      std::string accepted;
      for (std::string_view known : names) accepted += (accepted.empty() ? "" : ", ") + std::string(known);
      return reading.expected("one of " + accepted, value);
    }
    case ArgKind::record: {
      if (auto read = read_record(reading, value, param.type_name); !read.has_value()) return read.error();
      return ArgValue(value);
    }
    case ArgKind::channel: {
      if (value.is_object() && value.size() == 1 && value.contains("__velmoraChannel")) {
        const json& id = value["__velmoraChannel"];
        if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
          return ArgValue(open_channel(id.get<std::uint64_t>()));
        }
      }
      return reading.expected("a channel", value);
    }
    case ArgKind::invalid:
      break;
  }
  return reading.fail("the command table names no type");
}

}  // namespace

namespace {

template <class T>
RecordReader reader_of() {
  return [](const json& value) -> Result<void> {
    auto read = velmora::json::from_value<T>(value);
    if (!read.has_value()) return read.error();
    return {};
  };
}

}  // namespace

const std::map<std::string_view, RecordReader>& record_readers() {
  // The record layer's value readers are wired in here, one line per record,
  // as the owning modules land.
  static const std::map<std::string_view, RecordReader> readers = {
      {"HistoryQuery", reader_of<history_store::HistoryQuery>()},
      {"LoginState", reader_of<store::LoginState>()},
      {"PermissionRequiredPayload", reader_of<state::PermissionRequiredPayload>()},
      {"PermissionState", reader_of<state::PermissionState>()},
      {"SaveShareImageInput", reader_of<history_export::SaveShareImageInput>()},
  };
  return readers;
}

std::vector<std::string_view> enumeration_names(std::string_view type_name) {
  if (type_name == "AssistantMode") return {"dictate", "translate", "ask"};
  if (type_name == "PermissionKind") return {"microphone", "accessibility"};
  if (type_name == "UpdateCheckEntry") return {"startup", "setting", "periodic"};
  if (type_name == "ExportLanguage") return {"zh", "en"};
  return {};
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string message = "invalid args `";
  message += key;
  message += "` for command `";
  message += command;
  message += "`: ";
  message += detail;
  return message;
}

Result<ArgValue> read_argument(const json& arguments, const ParamSpec& param, std::string_view command,
                               const ChannelOpener& open_channel) {
  const Reading reading{command, param};
  auto found = arguments.is_object() ? arguments.find(param.key) : arguments.end();
  if (found == arguments.end()) {
    if (param.optional) return ArgValue();
    return reading.fail("missing required key " + std::string(param.key));
  }
  if (found->is_null()) {
    if (param.optional) return ArgValue();
    if (param.kind == ArgKind::any_json) return ArgValue(json(nullptr));
    return reading.fail("null is not accepted for a required argument");
  }
  return read_value(reading, *found, open_channel);
}

ParsedArguments parse_arguments(std::string_view text) {
  ParsedArguments parsed;
  // One frame per open object or array; an object's frame keeps its keys.
  struct Frame {
    bool object = false;
    std::vector<std::string> keys;
  };
  std::vector<Frame> frames;
  std::string argument;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames.push_back(Frame{true, {}});
        break;
      case json::parse_event_t::array_start:
        frames.push_back(Frame{false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames.empty() || !frames.back().object || !value.is_string()) break;
        const std::string& key = value.get_ref<const std::string&>();
        if (frames.size() == 1) argument = key;
        auto& keys = frames.back().keys;
        if (!parsed.duplicate && std::find(keys.begin(), keys.end(), key) != keys.end()) {
          parsed.duplicate = DuplicateKey{argument, key, frames.size() == 1};
        }
        keys.push_back(key);
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  parsed.value = json::parse(text.begin(), text.end(), watch, false);
  return parsed;
}

std::optional<std::string> duplicate_key_error(const ParsedArguments& parsed, const ParamSpec& param,
                                               std::string_view command) {
  if (!parsed.duplicate || parsed.duplicate->argument != param.key) return std::nullopt;
  const bool in_record = param.kind == ArgKind::record || param.kind == ArgKind::list_of_record;
  if (!parsed.duplicate->top_level && !in_record) return std::nullopt;
  return argument_error(command, param.key, "duplicate field `" + parsed.duplicate->key + "`");
}

}  // namespace velmora::lib
