#pragma once

// Run-time stand-ins for the build's service addresses and for the
// certificates the general HTTP client trusts, so that a test run can point
// a release-shaped build at services of its own on this machine.
//
//   VELMORA_LOG_SERVICE_URL             the application log service (…/appapi/log)
//   VELMORA_ATTRIBUTION_PRODUCTION_URL  the attribution event service, production
//   VELMORA_ATTRIBUTION_TEST_URL        the attribution event service, test and development
//   VELMORA_LOG_UPLOAD_URL              the client-log upload service (…/client/upload)
//   VELMORA_TLS_CA_FILE                 PEM certificates the general HTTP client trusts
//                                       in place of the system's store
//
// An unset or blank variable keeps the build's setting. An address must be a
// complete https address, as the build's are; anything else is ignored with a
// warning rather than sent to. A CA file replaces the trusted roots and never
// turns certificate checks off. The log-upload signing secret has no such
// override: it is a build setting only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::state {

// A process variable's value; none when unset.
using VariableReader = std::function<std::optional<std::string>(const char* name)>;
VariableReader process_variables();

// The overriding address named by `variable`, checked; none when unset or blank.
Result<std::optional<std::string>> https_address_override(const char* variable, const VariableReader& read);

// `built`, or the valid override of `variable` (an invalid one is logged and ignored).
std::string service_address(const char* variable, std::string_view built,
                            const VariableReader& read = process_variables());

// The CA file of VELMORA_TLS_CA_FILE; none when unset or blank.
std::optional<std::string> trusted_ca_file_override(const VariableReader& read = process_variables());

}  // namespace velmora::state
