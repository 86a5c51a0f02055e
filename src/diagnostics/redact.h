#pragma once

// Cleaning of diagnostic payloads, on JSON values. Only code that already
// works with nlohmann::json includes this header.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velmora::diagnostics {

// `key` is the object key the value stands under; empty for a top-level value
// or an array element. Values under the ten user-text keys and under keys
// holding a sensitive fragment become "[redacted]" whatever their type;
// strings over 500 characters are cut and marked; keys are never changed.
nlohmann::json redact_log_text(nlohmann::json value, std::string_view key);

}  // namespace velmora::diagnostics
