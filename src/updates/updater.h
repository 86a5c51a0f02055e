#pragma once

// The updater component: checks one endpoint for a newer release, verifies a
// downloaded installer's minisign signature and starts the installer.
//
// Contract:
// - A builder takes the public key once (UpdaterComponent); per check it
//   takes one endpoint address, extra request headers and a request
//   time-out. Without a time-out of its own a check gives up after
//   `connect_timeout` without a connection or `stall_timeout` without a byte,
//   and has no overall limit.
// - check() answers no update (the endpoint's release is not newer, or it
//   answered 204), an Update, or an UpdaterError whose kind tells "no valid
//   release description" (a status outside 2xx, or a document that does not
//   read), a connection failure, a time-out and anything else apart.
// - install() never starts anything that is not a recognised installer, and
//   writes it into a new private folder (0700, random name) so that nothing
//   can swap it between the signature check and the start. A started
//   installer ends the process with code 0 through the injected exit; a start
//   that fails is returned as an error and the folder is removed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/installer_launcher.h"
#include "state/http_client.h"
#include "updates/minisign.h"
#include "updates/release.h"

namespace velmora::updates {

inline constexpr std::string_view kUpdateTarget = "windows-x86_64";

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string target;
  std::string download_url;
  std::string signature;
  std::vector<state::HttpHeader> request_headers;  // what the check sent; the download sends them again
};

enum class UpdaterErrorKind { invalid = 0, no_valid_release, connect, timeout, other };

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::other;
  std::string message;
};

struct NoUpdate {};
using UpdaterCheck = std::variant<NoUpdate, Update, UpdaterError>;

struct UpdaterNetwork {
  state::HttpClientOptions client;  // tests: a resolve map and a CA file
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_timeout{60};
};

class Updater {
 public:
  UpdaterCheck check() const;

 private:
  friend class UpdaterBuilder;
  std::string endpoint_;
  std::vector<state::HttpHeader> headers_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string current_version_;
  std::string user_agent_;
  UpdaterNetwork network_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::string current_version, std::string user_agent, UpdaterNetwork network);
  UpdaterBuilder& endpoint(std::string url);
  Result<void> header(std::string name, std::string value);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  Result<Updater> build();

 private:
  Updater updater_;
  bool has_endpoint_ = false;
};

enum class InstallerKind { invalid = 0, zip, executable, package };

// By the first bytes: "PK\x03\x04" zip, "MZ" executable, D0 CF 11 E0 A1 B1 1A E1 package.
InstallerKind installer_kind(std::string_view bytes);

struct InstallSettings {
  std::string install_mode = "passive";
  // The process's own command-line arguments after the program path.
  std::vector<std::string> own_arguments;
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
  std::filesystem::path system_folder = "C:\\Windows\\System32";
  platform::InstallerLauncher* launcher = nullptr;
  std::function<void(int code)> exit_process;
};

// The registered updater component.
class UpdaterComponent {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::updates::UpdaterComponent";

  static Result<UpdaterComponent> create(const std::string& public_key_base64, std::string current_version,
                                         UpdaterNetwork network = {});

  UpdaterBuilder builder() const;
  // "<name>/<version>", the User-Agent of the component's requests.
  const std::string& user_agent() const { return user_agent_; }
  const std::string& current_version() const { return current_version_; }
  const UpdaterNetwork& network() const { return network_; }

  Result<void> verify(const Update& update, std::string_view bytes) const;
  // Returns only when the installer could not be started (or when the
  // injected exit returns, as in tests).
  Result<void> install(const Update& update, std::string_view bytes, const InstallSettings& settings) const;

 private:
  MinisignPublicKey key_;
  std::string current_version_;
  std::string user_agent_;
  UpdaterNetwork network_;
};

// The command that starts `installer` of `kind` (executable or package).
platform::InstallerCommand installer_command(InstallerKind kind, const std::filesystem::path& installer,
                                             const InstallSettings& settings);

}  // namespace velmora::updates
