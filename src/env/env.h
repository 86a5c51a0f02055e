#pragma once

// Environment profiles and the checks of configured service addresses.
//
// Contract:
// - Nothing is cached: every operation reads the process environment and the
//   ".env" files anew, so an edited file takes effect at the next call. The
//   operations keep no state and may run on any thread at the same time.
// - Errors are Chinese sentences that name the offending key (ErrorCode
//   invalid_argument); no operation logs.
// - Missing, unreadable and non-UTF-8 files, and directories that cannot be
//   determined, are skipped silently.
// - The ".env" files of the working directory are read only when the process
//   environment or the resource directory's files already select the test or
//   development profile: a production start never reads them, so a file
//   planted where the program happens to be started cannot redirect sign-in
//   traffic or the signing identity.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "env/url.h"

namespace velmora::env {

enum class AppEnvironment { invalid = 0, production, development, test };
std::string_view app_environment_name(AppEnvironment environment);

enum class ServerProfile { invalid = 0, local, test, prod };
std::string_view server_profile_name(ServerProfile profile);

// One source of values: a text in the .env format, or process variables.
// Keys are unique inside a layer (the later line of a text wins).
class EnvLayer {
 public:
  void set(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The stacked layers, lowest precedence first. A key's value is taken from
// the last layer in which it is not blank, trimmed of Unicode white space, so
// a blank value never hides a lower layer's value.
class EnvValues {
 public:
  void push(EnvLayer layer) { layers_.push_back(std::move(layer)); }
  void insert(std::size_t position, EnvLayer layer);
  std::optional<std::string> value(std::string_view key) const;
  const std::vector<EnvLayer>& layers() const { return layers_; }

 private:
  std::vector<EnvLayer> layers_;
};

struct ServerConfig {
  std::string base_url;                        // trimmed, no trailing "/"
  std::optional<std::string> test_user;
  std::optional<std::string> websocket_url;    // only from the user's custom address
  ServerProfile profile = ServerProfile::invalid;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct SigningKeys {
  std::string key_id;
  std::string secret_key;
};

struct CustomEndpoints {
  std::optional<std::string> server;
  std::optional<std::string> websocket;
};

// Where the layers come from. `variable` returns a process variable's raw
// bytes; one that is not valid UTF-8 counts as unset.
struct EnvSources {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::function<std::optional<std::string>(const char* name)> variable;

  // The process: its current directory and environment.
  static EnvSources of_process(std::optional<std::filesystem::path> resource_dir);
};

// The built-in profile text (UTF-8, CR LF line ends).
std::string_view builtin_profile_text(AppEnvironment environment);

// One text in the .env format.
EnvLayer parse_env_text(std::string_view text);

Result<AppEnvironment> app_environment(const EnvSources& sources);
Result<EnvValues> load_app_env(const EnvSources& sources);

Result<url::ParsedUrl> login_page_url(const EnvSources& sources);
Result<std::string> account_service_url(const EnvSources& sources);
Result<ServerConfig> server_config(const EnvSources& sources);
Result<SigningKeys> server_signing_keys(const EnvSources& sources);
// The flag and texts are the settings testModeEnabled, realtimeServerBaseUrl
// and realtimeWebsocketUrl.
Result<ServerConfig> resolve_service_endpoint(const EnvSources& sources, bool test_mode_enabled,
                                              std::string_view custom_server, std::string_view custom_websocket);

// The checks, on stacked values.
Result<std::string> check_account_service_url(const EnvValues& values);
Result<url::ParsedUrl> check_login_page_url(const EnvValues& values);
Result<std::string> resolve_feedback_base_url(const EnvValues& values);
Result<ServerConfig> parse_server_config(const EnvValues& values);
Result<SigningKeys> check_server_signing_keys(const EnvValues& values);
Result<CustomEndpoints> validate_custom_endpoints(bool test_mode_enabled, std::string_view custom_server,
                                                  std::string_view custom_websocket);

}  // namespace velmora::env
