// The built-in profiles, the .env reader and the stacking of layers.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "env/deployment.h"
#include "env/env.h"
#include "common/text.h"

namespace velmora::env {
namespace {

// The Chinese sentence passed in must name the offending key, since the header promises that to
// callers.
Error env_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// builtin_profile_text fills this by position, and every field is a string_view, so two swapped
// values would still compile. Keep the field order and the three initialisers in step.
struct ProfileRow {
  std::string_view app_env;
  std::string_view login_page;
  std::string_view target_language_base;
  std::string_view feedback;
  std::string_view server_base;
  std::string_view server_profile;
  std::string_view key_id;
  std::string_view sentry_enabled;
  std::string_view sentry_dsn;
};

// Writes the profile as .env text instead of a finished layer, so load_app_env can send it through
// parse_env_text like a file on disk. A row for test begins with "NIMBRA_APP_ENV=test" and CR LF;
// the parser takes the CR off again.
std::string build_profile_text(const ProfileRow& row) {
  std::string text;
  auto line = [&text](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\r\n");
  };
  line("NIMBRA_APP_ENV", row.app_env);
  // The quotes exist only in the text: parse_env_text strips them, and the "#/" inside the address
  // survives because "#" starts a comment only at the front of a line.
  line("NIMBRA_LOGIN_PAGE_URL", "\"" + std::string(row.login_page) + "\"");
  line("VITE_TARN_URL", deployment::account_service);
  line("VITE_TARGET_LANGUAGE_API_BASE", row.target_language_base);
  line("NIMBRA_FEEDBACK_BASE_URL", row.feedback);
  text += "\r\n";
  text += "# Speech service and signing key id; the signing secret is a setting of the deployment.\r\n";
  line("NIMBRA_SERVER_BASE_URL", row.server_base);
  line("NIMBRA_SERVER_PROFILE", row.server_profile);
  line("VITE_NIMBRA_SERVER_KEY_ID", row.key_id);
  line("VITE_SENTRY_ENABLED", row.sentry_enabled);
  line("VITE_SENTRY_DSN", row.sentry_dsn);
  return text;
}

// Gives nothing for a file that cannot be opened, fails while reading or is not valid UTF-8, so
// callers cannot tell these cases apart. An empty file is still a result and becomes an empty
// layer.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The order of names is the order of precedence, because later layers win: ".env.local" must
// follow ".env" to override it. A skipped file adds no layer, so positions in the vector do not
// identify files.
void push_files(std::vector<EnvLayer>& layers, const std::optional<std::filesystem::path>& dir,
                std::initializer_list<std::string> names) {
  if (!dir) return;
  for (const std::string& name : names) {
    if (auto content = read_utf8_file(*dir / name)) layers.push_back(parse_env_text(*content));
  }
}

// An empty function object would throw when called, hence the first check. A variable that is set
// but blank is returned as it is; what blank means is left to the caller.
std::optional<std::string> process_variable(const EnvSources& sources, const char* name) {
  if (!sources.variable) return std::nullopt;
  auto value = sources.variable(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Searches from the highest layer down and returns a trimmed copy. With the layers "a", " b " and
// "  " for one key, lowest first, the blank top one is passed over and the result is "b".
std::optional<std::string> last_non_blank(const std::vector<EnvLayer>& layers, std::string_view key) {
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    const std::string* value = layer->find(key);
    if (value != nullptr && !text::is_blank(*value)) return std::string(text::trim_white_space(*value));
  }
  return std::nullopt;
}

// Makes the later comparisons independent of case and padding: " TEST " becomes "test", and a
// blank text becomes "production".
std::string normalise_profile_name(std::string_view raw) {
  const std::string_view trimmed = text::trim_white_space(raw);
  return trimmed.empty() ? std::string("production") : text::ascii_lower(trimmed);
}

// general_layers holds the plain ".env" and ".env.local" contents, lowest precedence first, so
// that load_app_env need not read them a second time.
struct ChosenProfile {
  AppEnvironment environment = AppEnvironment::invalid;
  std::vector<EnvLayer> general_layers;
  bool working_dir_allowed = false;
};

// Decides the profile from the process variable and the resource files alone, and only then
// touches the working directory. Reading the working directory earlier would break the header's
// promise about production starts.
Result<ChosenProfile> choose_profile(const EnvSources& sources) {
  ChosenProfile chosen;
  std::vector<EnvLayer> resource_layers;
  push_files(resource_layers, sources.resource_dir, {".env", ".env.local"});

  const std::optional<std::string> variable = process_variable(sources, "NIMBRA_APP_ENV");
  // A process variable that is set decides alone, even when blank: it then means production,
  // whatever the resource files name. This differs from ordinary keys, where a blank value falls
  // through to a lower layer.
  const std::string raw = variable ? *variable : last_non_blank(resource_layers, "NIMBRA_APP_ENV").value_or("production");
  const std::string name = normalise_profile_name(raw);
  if (name == "production") {
    chosen.environment = AppEnvironment::production;
  } else if (name == "development") {
    chosen.environment = AppEnvironment::development;
  } else if (name == "test") {
    chosen.environment = AppEnvironment::test;
  } else {
    return env_error("NIMBRA_APP_ENV 无效：" + name + "，仅支持 development、test、production。");
  }

  // The working directory's files come before the resource directory's, so
  // they could only decide the profile where neither the process nor the
  // resource files name one, which means production, where they are not read.
  chosen.working_dir_allowed = chosen.environment != AppEnvironment::production;
  if (chosen.working_dir_allowed) push_files(chosen.general_layers, sources.working_dir, {".env", ".env.local"});
  // Appended after the working directory's layers, so for the same key the resource directory's
  // value wins.
  for (EnvLayer& layer : resource_layers) chosen.general_layers.push_back(std::move(layer));
  return chosen;
}

// A layer of those process variables among `keys` that are set and not blank,
// stored untrimmed (the checks trim).
EnvLayer variables_layer(const EnvSources& sources, std::initializer_list<const char*> keys) {
  EnvLayer layer;
  for (const char* key : keys) {
    // Only the keys the caller lists are looked up, so a process variable overrides a file only in
    // the operations that name it.
    auto value = process_variable(sources, key);
    if (value && !text::is_blank(*value)) layer.set(key, *value);
  }
  return layer;
}

}  // namespace

// The result is also used by load_app_env to build file names such as ".env.test", so changing a
// word here changes which files are read.
std::string_view app_environment_name(AppEnvironment environment) {
  switch (environment) {
    case AppEnvironment::production: return "production";
    case AppEnvironment::development: return "development";
    case AppEnvironment::test: return "test";
    case AppEnvironment::invalid: break;
  }
  return "invalid";
}

std::string_view server_profile_name(ServerProfile profile) {
  switch (profile) {
    case ServerProfile::local: return "local";
    case ServerProfile::test: return "test";
    case ServerProfile::prod: return "prod";
    case ServerProfile::invalid: break;
  }
  return "invalid";
}

// Replaces the value of a known key in place. A later blank line therefore erases an earlier value
// of the same text: "A=1" followed by "A=" leaves A blank, and the lookup goes on to lower layers.
void EnvLayer::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into entries_ and may dangle after the next call of set, which can move the
// entries.
const std::string* EnvLayer::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// A position past the end is clamped and acts like push, since inserting beyond end() would be
// undefined.
void EnvValues::insert(std::size_t position, EnvLayer layer) {
  if (position > layers_.size()) position = layers_.size();
  layers_.insert(layers_.begin() + static_cast<std::ptrdiff_t>(position), std::move(layer));
}

std::optional<std::string> EnvValues::value(std::string_view key) const { return last_non_blank(layers_, key); }

EnvSources EnvSources::of_process(std::optional<std::filesystem::path> resource_dir) {
  EnvSources sources;
  std::error_code failure;
  // The error_code overload does not throw when the directory cannot be determined; working_dir
  // then stays empty and push_files skips it.
  auto cwd = std::filesystem::current_path(failure);
  if (!failure) sources.working_dir = cwd;
  sources.resource_dir = std::move(resource_dir);
  sources.variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the storage behind getenv belongs to the environment and may change
    // later.
    return std::string(value);
  };
  return sources;
}

// The texts are built once, on the first call, and live until the process ends, so the returned
// views stay valid. An invalid environment gets the production text.
std::string_view builtin_profile_text(AppEnvironment environment) {
  static const std::string production = build_profile_text({
      "production", deployment::production_login_page, deployment::production_service, deployment::feedback_service,
      deployment::production_service, "prod", "nimbra_pc_main", "false", deployment::production_error_dsn});
  static const std::string test = build_profile_text({
      "test", deployment::test_login_page, deployment::test_service, deployment::feedback_service,
      deployment::test_service, "test", "nimbra_pc_main", "true", deployment::test_error_dsn});
  // Development is a mixture: test login page and test feedback service, but the production
  // service address under the server profile "test".
  static const std::string development = build_profile_text({
      "development", deployment::test_login_page, deployment::production_service,
      deployment::test_feedback_service, deployment::production_service, "test", "nimbra_mac_main", "false", ""});
  switch (environment) {
    case AppEnvironment::test: return test;
    case AppEnvironment::development: return development;
    default: return production;
  }
}

// Reads line by line, cutting at the first "=" only: A = "x=y" gives the key A and the value x=y.
// Text after a value is not treated as a comment, so A=1 # note keeps "1 # note". Lines without
// "=" are ignored.
EnvLayer parse_env_text(std::string_view text) {
  EnvLayer layer;
  std::size_t start = 0;
  // With "<=" a last line lacking a line break is still read; start then becomes size + 1 and ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = text::trim_white_space(line.substr(0, equals));
    std::string_view value = text::trim_white_space(line.substr(equals + 1));
    // Quotes are stripped, not paired: any run of either kind at either end.
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    layer.set(std::string(key), std::string(value));
  }
  return layer;
}

Result<AppEnvironment> app_environment(const EnvSources& sources) {
  auto chosen = choose_profile(sources);
  if (!chosen.has_value()) return chosen.error();
  return chosen.value().environment;
}

// Stacks, from lowest to highest: the built-in text, the general files, then the files named after
// the profile. Within both file groups the working directory comes before the resource directory.
// Process variables are not included; each operation pushes its own on top.
Result<EnvValues> load_app_env(const EnvSources& sources) {
  auto chosen = choose_profile(sources);
  if (!chosen.has_value()) return chosen.error();
  ChosenProfile& profile = chosen.value();

  EnvValues values;
  values.push(parse_env_text(builtin_profile_text(profile.environment)));
  for (EnvLayer& layer : profile.general_layers) values.push(std::move(layer));

  // For test this yields ".env.test" and ".env.test.local". The profile is already fixed here, so
  // a NIMBRA_APP_ENV line in these files does not switch it.
  const std::string name = ".env." + std::string(app_environment_name(profile.environment));
  std::vector<EnvLayer> profile_layers;
  if (profile.working_dir_allowed) push_files(profile_layers, sources.working_dir, {name, name + ".local"});
  push_files(profile_layers, sources.resource_dir, {name, name + ".local"});
  for (EnvLayer& layer : profile_layers) values.push(std::move(layer));
  return values;
}

Result<url::ParsedUrl> login_page_url(const EnvSources& sources) {
  auto values = load_app_env(sources);
  if (!values.has_value()) return values.error();
  // Directly above the profile's own text: every profile gets the production
  // login page unless a file or the process names another.
  EnvLayer production_page;
  production_page.set("NIMBRA_LOGIN_PAGE_URL", std::string(deployment::production_login_page));
  // Position 1 relies on load_app_env having pushed the built-in text first, as layer 0.
  values.value().insert(1, std::move(production_page));
  if (auto variable = process_variable(sources, "NIMBRA_LOGIN_PAGE_URL")) {
    EnvLayer layer;
    // Pushed without a blank test, which is harmless: EnvValues::value passes over blank values.
    layer.set("NIMBRA_LOGIN_PAGE_URL", *variable);
    values.value().push(std::move(layer));
  }
  return check_login_page_url(values.value());
}

Result<std::string> account_service_url(const EnvSources& sources) {
  auto values = load_app_env(sources);
  if (!values.has_value()) return values.error();
  values.value().push(variables_layer(sources, {"VITE_TARN_URL"}));
  return check_account_service_url(values.value());
}

Result<ServerConfig> server_config(const EnvSources& sources) {
  auto values = load_app_env(sources);
  if (!values.has_value()) return values.error();
  // Pushed last so that the process outranks all files; parse_server_config then sees one combined
  // stack.
  values.value().push(variables_layer(sources, {"NIMBRA_SERVER_BASE_URL", "NIMBRA_SERVER_PROFILE", "NIMBRA_TEST_USER"}));
  return parse_server_config(values.value());
}

Result<SigningKeys> server_signing_keys(const EnvSources& sources) {
  auto values = load_app_env(sources);
  if (!values.has_value()) return values.error();
  values.value().push(variables_layer(sources, {"VITE_NIMBRA_SERVER_KEY_ID", "VITE_NIMBRA_SERVER_SECRET_KEY"}));
  return check_server_signing_keys(values.value());
}

// Starts from the configured service and lets the user's custom address replace parts of it. An
// error in the configuration is returned first, even when a custom server would have replaced the
// address.
Result<ServerConfig> resolve_service_endpoint(const EnvSources& sources, bool test_mode_enabled,
                                              std::string_view custom_server, std::string_view custom_websocket) {
  auto config = server_config(sources);
  if (!config.has_value()) return config;
  auto custom = validate_custom_endpoints(test_mode_enabled, custom_server, custom_websocket);
  if (!custom.has_value()) return custom.error();

  ServerConfig result = std::move(config.value());
  if (custom.value().server) {
    auto parsed = url::parse_url(*custom.value().server);
    if (!parsed.has_value()) return parsed.error();  // validated above; kept for safety
    result.base_url = *custom.value().server;
    if (parsed.value().scheme == "http") {
      result.profile = ServerProfile::local;
    } else if (parsed.value().host == deployment::production_service_host) {
      result.profile = ServerProfile::prod;
      // The configured test user must not accompany requests to the production host; the other two
      // branches keep it.
      result.test_user.reset();
    } else {
      result.profile = ServerProfile::test;
    }
  }
  // Assigned even when no custom server is given, so without a custom websocket address the field
  // ends up empty.
  result.websocket_url = custom.value().websocket;
  return result;
}

}  // namespace velmora::env
