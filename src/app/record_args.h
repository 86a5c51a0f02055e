#pragma once

// Typed values of record arguments. The command table reads each record in
// argument order (its shape, and its reader where one is wired into
// record_readers()); a body takes the typed value here. Should a reader
// still refuse it, the error is an argument error in the table's wording.

#include <cstddef>
#include <optional>
#include <utility>

#include "common/json/value.h"
#include "app/commands.h"

namespace velmora::lib {

template <class T>
Result<T> record_arg(const CommandCall& call, std::size_t index) {
  auto value = json::from_value<T>(call.json(index));
  if (!value.has_value()) {
    return make_error(ErrorCode::invalid_argument,
                      argument_error(call.row->name, call.row->params[index].key, value.error().message));
  }
  return value;
}

// Rejects the call on a refusal and answers none; an optional record that
// was not given is `given_none` (so a caller can tell the two apart).
template <class T>
std::optional<T> record_arg_or_reject(CommandCall& call, std::size_t index) {
  auto value = record_arg<T>(call, index);
  if (!value.has_value()) {
    call.reply.reject_message(value.error().message);
    return std::nullopt;
  }
  return std::move(value).value();
}

// For an optional record: false when the call was rejected; `out` stays
// empty when the record was not given.
template <class T>
bool optional_record_arg(CommandCall& call, std::size_t index, std::optional<T>& out) {
  if (!call.given(index)) return true;
  out = record_arg_or_reject<T>(call, index);
  return out.has_value();
}

}  // namespace velmora::lib
