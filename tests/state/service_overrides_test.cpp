/*
 * Checks how environment-style variables replace built-in service addresses and name a CA file.
 * The functions get their values through a reader callback, so the tests supply a map and leave
 * the real environment alone. service_address falls back to the built address, while
 * https_address_override reports why a value was refused; the table holds both against the same
 * input.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "state/service_overrides.h"

namespace {

using velmora::state::VariableReader;

// The reader owns its copy of the map, so it stays valid after the argument is gone. A missing
// name gives nullopt, which differs from a variable that is set but blank.
VariableReader variables(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

constexpr const char* kBuilt = "https://log.build.example/appapi/log";

TEST(ServiceAddressOverride, TakesOnlyCompleteHttpsAddressesAndOtherwiseKeepsTheBuildsAddress) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string address;  // what service_address gives
    bool refused;         // https_address_override fails
  };
  const Case cases[] = {
      {"unset", std::nullopt, kBuilt, false},
      {"blank", " \t", kBuilt, false},
      {"loopback stand-in", "https://127.0.0.1:4443/appapi/log", "https://127.0.0.1:4443/appapi/log", false},
      {"white space around it", "  https://localhost:9/appapi/log\n", "https://localhost:9/appapi/log", false},
      // Plain http would carry the device key and the batch unprotected.
      {"plain http", "http://127.0.0.1:4443/appapi/log", kBuilt, true},
      {"another scheme", "ftp://127.0.0.1/appapi/log", kBuilt, true},
      {"not an address", "appapi/log", kBuilt, true},
      {"no host", "https://", kBuilt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> values;
    // An unset row leaves the name out of the map altogether, so the reader returns nullopt and
    // not an empty text.
    if (c.value) values["VELMORA_LOG_SERVICE_URL"] = *c.value;
    // Another service's variable never applies.
    values["VELMORA_LOG_UPLOAD_URL"] = "https://elsewhere.example/client/upload";
    const VariableReader read = variables(values);
    EXPECT_EQ(velmora::state::service_address("VELMORA_LOG_SERVICE_URL", kBuilt, read), c.address);
    auto checked = velmora::state::https_address_override("VELMORA_LOG_SERVICE_URL", read);
    EXPECT_EQ(!checked.has_value(), c.refused);
    if (!checked.has_value()) EXPECT_NE(checked.error().message.find("VELMORA_LOG_SERVICE_URL"), std::string::npos);
  }
}

TEST(ServiceAddressOverride, TrustedCaFileIsNamedOnlyByANonBlankValue) {
  EXPECT_EQ(velmora::state::trusted_ca_file_override(variables({})), std::nullopt);
  EXPECT_EQ(velmora::state::trusted_ca_file_override(variables({{"VELMORA_TLS_CA_FILE", "  "}})), std::nullopt);
  EXPECT_EQ(velmora::state::trusted_ca_file_override(variables({{"VELMORA_TLS_CA_FILE", "/tmp/run/ca.pem"}})),
            "/tmp/run/ca.pem");
}

}  // namespace
