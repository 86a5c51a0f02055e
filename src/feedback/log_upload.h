#pragma once

// The upload of the diagnostic log to the client-log upload service, and the
// two readers of service answers that the feedback request shares.
//
// Contract:
// - One upload, one request; nothing is retried and nothing logged. Every
//   upload gets a new log id and file name.
// - The signing secret is a build setting: it never appears in a message or
//   a log line. A build without one refuses to upload.
// - Messages are the Chinese sentences the feedback form shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "state/http_client.h"
#include "state/registry.h"

namespace velmora::feedback {

// The upload service's address (path "/client/upload") and the signing
// secret it shares; both build settings (the address may be overridden at
// run time: state/service_overrides.h), tests register their own.
struct LogUploadSettings {
  static constexpr std::string_view kStateName = "velmora_lib::feedback::LogUploadSettings";
  std::string url;
  std::string secret;
};
LogUploadSettings log_upload_settings(const state::App& app);

struct UploadSignature {
  std::string salt;
  std::string sign;
};
UploadSignature sign_log_upload(std::string_view client, std::string_view t, std::string_view secret);

// Blocks until the service answered; the download address of the log.
Result<std::string> upload_client_log(const state::HttpClient& http, std::string_view log_export,
                                      std::string_view app_version, const LogUploadSettings& settings);

// The first text that begins with "http" among the members the service puts
// the address under, depth first.
std::optional<std::string> parse_log_upload_response(const nlohmann::json& answer);

// A signed 64-bit whole number written as an integer or as a decimal string.
std::optional<std::int64_t> json_whole_number(const nlohmann::json* value);

// "msg" (or, without "msg", "message") when it is a text that is not blank.
std::string service_message_or(const nlohmann::json& answer, std::string_view fallback);

}  // namespace velmora::feedback
