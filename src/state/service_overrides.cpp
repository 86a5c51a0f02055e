/*
 * Lets environment variables replace built-in service addresses and name a CA file. Lookups go
 * through a VariableReader, so a caller can supply values from elsewhere than the process
 * environment. A blank value counts as unset, and an address that fails the checks costs a
 * warning, not the start: service_address then returns the built one.
 */
#include "state/service_overrides.h"

#include <cstdlib>

#include "common/text.h"
#include "core/log.h"
#include "env/url.h"

namespace velmora::state {
namespace {

std::optional<std::string> non_blank(const char* variable, const VariableReader& read) {
  auto value = read(variable);
  if (!value.has_value() || text::is_blank(*value)) return std::nullopt;
  return std::string(text::trim_white_space(*value));
}

}  // namespace

VariableReader process_variables() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
  };
}

// Separates three outcomes: an error for a bad address, an empty optional for an unset or blank
// variable, else the trimmed text itself, not a form rebuilt from the parse.
Result<std::optional<std::string>> https_address_override(const char* variable, const VariableReader& read) {
  auto value = non_blank(variable, read);
  if (!value.has_value()) return std::optional<std::string>();
  auto parsed = url::parse_url(*value);
  if (!parsed.has_value()) {
    return Error{ErrorCode::invalid_argument, std::string(variable) + " is not an address: " + parsed.error().message};
  }
  if (parsed.value().scheme != "https" || !parsed.value().has_host()) {
    return Error{ErrorCode::invalid_argument, std::string(variable) + " must be a complete https address"};
  }
  return value;
}

std::string service_address(const char* variable, std::string_view built, const VariableReader& read) {
  auto override_address = https_address_override(variable, read);
  if (!override_address.has_value()) {
    core::log_warn("velmora_lib::setup", override_address.error().message + "; the build's address is kept");
    return std::string(built);
  }
  return override_address.value().value_or(std::string(built));
}

std::optional<std::string> trusted_ca_file_override(const VariableReader& read) {
  return non_blank("VELMORA_TLS_CA_FILE", read);
}

}  // namespace velmora::state
