/*
 * Asks one endpoint for a release description, compares its version with the running one, and
 * verifies, unpacks and starts a downloaded installer. The component keeps the parsed key,
 * version, user agent and network settings; its builder passes the last three to an Updater, whose
 * check() yields an Update. The caller brings the downloaded bytes to verify() together with that
 * Update, and then to install(). Installing recognises the first bytes, unpacks a zip, writes a
 * fresh file and hands it to the injected launcher.
 */
#include "updates/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "common/text.h"
#include "platform/child_process.h"
#include "update_fallback/outage.h"

namespace velmora::updates {
namespace {

constexpr std::string_view kComponentName = "velmora-updater";
// A zip whose installer would unpack past this is refused before it is read.
constexpr std::uint64_t kMaxUnpackedInstaller = 256ull * 1024 * 1024;

UpdaterError error_of(UpdaterErrorKind kind, std::string message) { return UpdaterError{kind, std::move(message)}; }

UpdaterError transport_error(const Error& failure, const state::HttpFailureDetail& detail) {
  // Tested first, so curl's time-out code is a timeout whatever is_connection_failure says of it.
  // libcurl uses the same code when connecting takes too long, so that case is a timeout here too.
  if (detail.curl_code == CURLE_OPERATION_TIMEDOUT) return error_of(UpdaterErrorKind::timeout, failure.message);
  if (update_fallback::is_connection_failure(detail.curl_code)) return error_of(UpdaterErrorKind::connect, failure.message);
  return error_of(UpdaterErrorKind::other, failure.message);
}

UpdaterError no_valid_release(const std::string& why) {
  return error_of(UpdaterErrorKind::no_valid_release,
                  "no valid release description could be fetched from the update endpoint: " + why);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a short
  // text. For "Setup.EXE" and ".exe" it is 9 - 4 = 5, and ".EXE" is compared.
  return text.size() >= suffix.size() && text::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// An installer ready to be written. When it comes from a zip, bytes owns the unpacked content; for
// a bare installer install() leaves bytes empty and writes from the caller's buffer.
struct Unpacked {
  InstallerKind kind = InstallerKind::invalid;
  std::string bytes;
  std::string extension;
};

// The first entry named .exe or .msi decides: if it is too large, unreadable or of the wrong kind,
// the whole zip is refused and later entries are not tried. Other entries are skipped, and a zip
// without an installer ends in the same error.
Result<Unpacked> unpack_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's and must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and it must not be freed here.
    zip_source_free(source);
    return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owned(archive, zip_discard);
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < entries; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), 0);
    if (name == nullptr) continue;
    const std::string_view entry_name(name);
    const bool executable = ends_with_ignoring_case(entry_name, ".exe");
    const bool package = ends_with_ignoring_case(entry_name, ".msi");
    if (!executable && !package) continue;
    zip_stat_t stat;
    // The size counts only if libzip marks it valid. Exactly 268435456 bytes still pass; one more
    // is refused before a buffer of that size is allocated.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > kMaxUnpackedInstaller) {
      return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0),
                                                            zip_fclose);
    if (!file) return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
    std::string content(stat.size, '\0');
    const zip_int64_t read = zip_fread(file.get(), content.data(), stat.size);
    // A short read is a failure too, otherwise the zero bytes left at the end of the buffer would
    // be written out as part of the installer.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
      return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
    }
    // The name inside the archive is not trusted: the installer's own first
    // bytes must agree with it.
    const InstallerKind kind = installer_kind(content);
    // An entry setup.msi that begins with MZ has package true but kind executable, so it is
    // refused. An empty entry or a zip inside the zip matches neither kind and is refused as well.
    if ((executable && kind != InstallerKind::executable) || (package && kind != InstallerKind::package)) {
      return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
    }
    return Unpacked{kind, std::move(content), executable ? ".exe" : ".msi"};
  }
  return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
}

// A new folder only we can enter, and the installer in it, created anew.
Result<std::filesystem::path> write_private_installer(const std::filesystem::path& root, std::string_view extension,
                                                      std::string_view bytes) {
  // mkdtemp replaces the six X characters in this very string, so it must be writable and is read
  // as the folder name only afterwards.
  std::string folder_template = (root / "velmora-update-XXXXXX").string();
  if (mkdtemp(folder_template.data()) == nullptr) {
    return Error{ErrorCode::io_failed, "cannot create the installer folder: " + std::string(std::strerror(errno)), errno};
  }
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path installer = folder / ("velmora-setup" + std::string(extension));
  // O_EXCL fails if the name exists, O_NOFOLLOW refuses a symbolic link as the last path element,
  // and O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first because the clean-up can overwrite errno.
    const int saved = errno;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return Error{ErrorCode::io_failed, "cannot write the installer: " + std::string(std::strerror(saved)), saved};
  }
  auto written = platform::write_all(fd, bytes);
  // A failed fsync counts as a failed write. The descriptor is closed either way, before the
  // folder is removed or the installer started.
  const bool synced = written.has_value() && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return make_error(ErrorCode::io_failed, "cannot write the installer");
  }
  return installer;
}

}  // namespace

UpdaterBuilder::UpdaterBuilder(std::string current_version, std::string user_agent, UpdaterNetwork network) {
  updater_.current_version_ = std::move(current_version);
  updater_.user_agent_ = std::move(user_agent);
  updater_.network_ = std::move(network);
}

UpdaterBuilder& UpdaterBuilder::endpoint(std::string url) {
  updater_.endpoint_ = std::move(url);
  has_endpoint_ = true;
  return *this;
}

// Returns a Result because a value can be refused, so it does not chain like endpoint() and
// timeout(). Headers are appended: a name given twice is kept twice.
Result<void> UpdaterBuilder::header(std::string name, std::string value) {
  for (const char c : value) {
    // Where char is signed, the byte 0xC3 would be -61 and look like a control character; as 195
    // it passes. Tab (9) is allowed, while a line feed (10) is refused because it would end the
    // header line.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return make_error(ErrorCode::invalid_argument, "invalid value of the header " + name);
    }
  }
  if (name.empty()) return make_error(ErrorCode::invalid_argument, "an empty header name");
  updater_.headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  updater_.timeout_ = limit;
  return *this;
}

Result<Updater> UpdaterBuilder::build() {
  if (!has_endpoint_ || updater_.endpoint_.empty()) {
    return make_error(ErrorCode::invalid_argument, "the updater has no endpoint");
  }
  // This is a copy, so later changes to the builder do not reach an Updater already built.
  return updater_;
}

UpdaterCheck Updater::check() const {
  auto client = state::HttpClient::create(std::chrono::milliseconds(0), network_.client);
  if (!client.has_value()) return error_of(UpdaterErrorKind::other, client.error().message);
  state::HttpRequest request;
  request.url = endpoint_;
  request.headers = headers_;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", user_agent_);
  request.timeout = timeout_.value_or(std::chrono::milliseconds(0));
  request.connect_timeout = network_.connect_timeout;
  request.stall_timeout = network_.stall_timeout;
  // A release description is small; anything much larger is not one.
  request.max_body_bytes = 1024 * 1024;
  state::HttpFailureDetail detail;
  // send() reports the curl code through this pointer, so detail must outlive the call.
  request.failure = &detail;
  auto response = client.value().send(request);
  if (!response.has_value()) return transport_error(response.error(), detail);
  const long status = response.value().status;
  // Tested before the range check, because 204 lies within 2xx and would otherwise reach the
  // parser.
  if (status == 204) return NoUpdate{};
  if (status < 200 || status > 299) return no_valid_release("status " + std::to_string(status));
  auto release = parse_release_description(response.value().body);
  if (!release.has_value()) return no_valid_release(release.error().message);
  auto current = parse_semver(current_version_);
  if (!current) return error_of(UpdaterErrorKind::other, "the running version " + current_version_ + " is not a semantic version");
  // With 1.4.0 running, 1.4.0 and 1.3.9 give no update and 1.5.0 goes on. The platform is looked
  // up only afterwards, so a missing entry for this target is an error only in a newer release.
  if (compare_semver(release.value().parsed_version, *current) <= 0) return NoUpdate{};
  const auto platform = release.value().platforms.find(std::string(kUpdateTarget));
  if (platform == release.value().platforms.end()) {
    return error_of(UpdaterErrorKind::other, "the release has no entry for " + std::string(kUpdateTarget));
  }
  Update update;
  update.current_version = current_version_;
  update.version = release.value().version;
  update.notes = release.value().notes;
  update.date = release.value().pub_date;
  update.target = std::string(kUpdateTarget);
  update.download_url = platform->second.url;
  update.signature = platform->second.signature;
  // Taken from headers_ and not from the request, so the Accept and User-Agent added above are not
  // passed on.
  update.request_headers = headers_;
  return update;
}

// Input shorter than a signature, empty input included, does not match it and can end as invalid.
InstallerKind installer_kind(std::string_view bytes) {
  static constexpr std::string_view kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) return InstallerKind::zip;
  if (bytes.starts_with("MZ")) return InstallerKind::executable;
  if (bytes.starts_with(kCompoundFile)) return InstallerKind::package;
  return InstallerKind::invalid;
}

Result<UpdaterComponent> UpdaterComponent::create(const std::string& public_key_base64, std::string current_version,
                                                  UpdaterNetwork network) {
  auto key = parse_minisign_public_key(public_key_base64);
  if (!key.has_value()) return std::move(key).error();
  UpdaterComponent component;
  component.key_ = key.value();
  // Appended in place: GCC 12 takes `std::string(view) + "..."` for a write past the
  // temporary's inline buffer (-Warray-bounds), which it is not.
  component.user_agent_.append(kComponentName).append("/").append(current_version);
  // Moved only after the user agent was built from it; for 1.4.0 that is velmora-updater/1.4.0.
  component.current_version_ = std::move(current_version);
  component.network_ = std::move(network);
  return component;
}

UpdaterBuilder UpdaterComponent::builder() const { return UpdaterBuilder(current_version_, user_agent_, network_); }

// install() does not look at the signature, so this must have succeeded for the same bytes first.
// A zip is therefore verified as downloaded, before it is unpacked.
Result<void> UpdaterComponent::verify(const Update& update, std::string_view bytes) const {
  return verify_minisign(key_, update.signature, bytes);
}

// Any kind other than package is treated as an executable, so for a zip the caller must pass the
// kind of the installer found inside it.
platform::InstallerCommand installer_command(InstallerKind kind, const std::filesystem::path& installer,
                                             const InstallSettings& settings) {
  platform::InstallerCommand command;
  if (kind == InstallerKind::package) {
    std::string launch_arguments;
    for (const std::string& argument : settings.own_arguments) {
      if (!launch_arguments.empty()) launch_arguments.push_back(' ');
      launch_arguments += argument;
    }
    command.program = settings.system_folder.string() + "\\msiexec.exe";
    // The own arguments travel as one property in a single element: --a and --b become
    // LAUNCHAPPARGS="--a --b".
    command.arguments = {"/i", installer.string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                         "LAUNCHAPPARGS=\"" + launch_arguments + "\""};
    return command;
  }
  command.program = installer;
  // The own arguments are appended as separate elements behind /ARGS, which therefore has to stay
  // last in this list.
  command.arguments = {"/P", "/R", "/UPDATE", "/ARGS"};
  command.arguments.insert(command.arguments.end(), settings.own_arguments.begin(), settings.own_arguments.end());
  return command;
}

Result<void> UpdaterComponent::install(const Update&, std::string_view bytes, const InstallSettings& settings) const {
  if (settings.install_mode != "passive") {
    return make_error(ErrorCode::invalid_argument, "unsupported install mode: " + settings.install_mode);
  }
  // Both are needed for the last steps, so they are checked before anything is unpacked or
  // written.
  if (settings.launcher == nullptr || !settings.exit_process) {
    return make_error(ErrorCode::unavailable, "the installer cannot be started on this platform");
  }
  Unpacked unpacked;
  std::string_view content = bytes;
  switch (installer_kind(bytes)) {
    case InstallerKind::zip: {
      auto taken = unpack_zip(bytes);
      if (!taken.has_value()) return std::move(taken).error();
      unpacked = std::move(taken).value();
      // Set after the move, so the view points into the string that lives until this function
      // ends.
      content = unpacked.bytes;
      break;
    }
    case InstallerKind::executable:
      unpacked = Unpacked{InstallerKind::executable, {}, ".exe"};
      break;
    case InstallerKind::package:
      unpacked = Unpacked{InstallerKind::package, {}, ".msi"};
      break;
    case InstallerKind::invalid:
      return make_error(ErrorCode::invalid_argument, "invalid updater binary format");
  }
  auto installer = write_private_installer(settings.temp_root, unpacked.extension, content);
  if (!installer.has_value()) return std::move(installer).error();
  auto started = settings.launcher->start(installer_command(unpacked.kind, installer.value(), settings));
  if (!started.has_value()) {
    std::error_code ignored;
    // The parent folder was made for this installer alone, so it can be removed whole. After a
    // successful start it stays, since the installer is run from there.
    std::filesystem::remove_all(installer.value().parent_path(), ignored);
    return started;
  }
  settings.exit_process(0);
  return {};
}

}  // namespace velmora::updates
