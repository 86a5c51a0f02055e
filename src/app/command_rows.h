#pragma once

// Typed command rows. A row is one declaration: the command's name, the key
// and C++ type of each JSON argument in order, what else it needs, its error
// form, its run mode and its body. The body takes the arguments as typed
// parameters in the same order:
//
//   row("delete_history", args(text("id"), arg<std::optional<records::LoginState>>("expectedLogin")),
//       app_state, message, sync, body<delete_history_command>),
//
//   void delete_history_command(CommandCall& call, std::string id,
//                               std::optional<records::LoginState> expected_login);
//
// A command whose module is not built names `unbuilt` as its body: its
// arguments are still read (and refused) as the finished command will read
// them, then it answers "not available in this build".
//
// Argument types: std::optional<U> for an optional argument (absent or null:
// not given); std::string, bool, the integer types (their exact ranges:
// std::uint16_t is a small count, 0 to 65,535), std::vector<U>,
// json::RawJson (any JSON value), any record or enumeration declared for the
// record layer (VELMORA_JSON_DECLARE in its header), NotBuiltRecord<"Name">
// for a record whose module is not built, and shell::ChannelSender (the page
// passes a channel reference; the body gets the opened channel).
//
// How a call is read: the argument object's text is tokenized once
// (json::ArgumentObject) and each argument is read by its record layer
// codec, in row order, where the object holds it; the first that fails
// rejects the call with "invalid args `key` for command `name`: reason" and
// the body does not run. A record argument is read by its own declaration, so
// its duplicate rule, defaults and array form are the record's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/arguments.h"
#include "app/arguments.h"
#include "app/commands.h"

namespace velmora::app {

template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}

template <class... Ts>
struct Args {
  std::array<std::string_view, sizeof...(Ts)> keys;
};
template <class... Ts>
constexpr Args<Ts...> args(Arg<Ts>... each) {
  return {{each.key...}};
}

template <auto Function>
struct Body {};
template <auto Function>
inline constexpr Body<Function> body{};

struct Unbuilt {};
inline constexpr Unbuilt unbuilt{};

namespace rows {

// What is read for an argument type, and how the body's value is made of it.
template <class T>
struct Wire {
  using Read = T;
  static T take(CommandCall&, T&& read) { return std::move(read); }
};
template <>
struct Wire<shell::ChannelSender> {
  using Read = ChannelReference;
  static shell::ChannelSender take(CommandCall& call, ChannelReference&& read) {
    return call.app->shell().channel(call.label, read.id);
  }
};

template <class... Ts, std::size_t... I>
bool read_arguments(CommandCall& call, json::ArgumentObject& arguments, std::tuple<Ts...>& values,
                    std::index_sequence<I...>) {
  const auto read_one = [&](auto& value, std::size_t index) {
    using T = std::remove_reference_t<decltype(value)>;
    auto read = arguments.read<typename Wire<T>::Read>(call.row->params[index].key);
    if (!read.has_value()) {
      call.reply.reject_message(read.error().message);
      return false;
    }
    value = Wire<T>::take(call, std::move(read).value());
    return true;
  };
  return (read_one(std::get<I>(values), I) && ...);
}

template <auto Function, class... Ts>
void run(CommandCall& call, json::ArgumentObject* arguments) {
  std::tuple<Ts...> values;
  if constexpr (sizeof...(Ts) > 0) {
    if (!read_arguments(call, *arguments, values, std::index_sequence_for<Ts...>{})) return;
  }
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Function)>, Unbuilt>) {
    not_built(call);
  } else {
    if (!states_registered(call)) return;
    std::apply([&call](auto&... value) { Function(call, std::move(value)...); }, values);
  }
}

template <auto Function, class... Ts>
constexpr CommandSpec make_row(std::string_view name, const Args<Ts...>& arguments, unsigned needs, ErrorForm errors,
                               RunMode mode, bool built) {
  static_assert(sizeof...(Ts) <= kMaxParams, "a command takes at most kMaxParams JSON arguments");
  CommandSpec command{name, {}, sizeof...(Ts), needs, errors, mode, &run<Function, Ts...>, built};
  constexpr std::array<bool, sizeof...(Ts)> optional{json::detail::is_optional<Ts>...};
  for (std::size_t index = 0; index < sizeof...(Ts); ++index) {
    command.params[index] = ParamSpec{arguments.keys[index], optional[index]};
  }
  return command;
}

}  // namespace rows

template <auto Function, class... Ts>
constexpr CommandSpec row(std::string_view name, const Args<Ts...>& arguments, unsigned needs, ErrorForm errors,
                          RunMode mode, Body<Function>) {
  static_assert(std::is_invocable_v<decltype(Function), CommandCall&, Ts&&...>,
                "the body takes CommandCall& and then the row's argument types, in order");
  return rows::make_row<Function>(name, arguments, needs, errors, mode, true);
}

template <class... Ts>
constexpr CommandSpec row(std::string_view name, const Args<Ts...>& arguments, unsigned needs, ErrorForm errors,
                          RunMode mode, Unbuilt) {
  return rows::make_row<unbuilt>(name, arguments, needs, errors, mode, false);
}

}  // namespace velmora::app
