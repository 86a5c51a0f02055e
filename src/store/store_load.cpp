/*
 * Builds the in-memory LocalStore at start-up from whatever is on disk. load_store picks one
 * source file, opens the history database, which can overrule that pick, then parses or migrates,
 * repairs the values and saves if needed. The chosen LoadPath runs through all these steps and
 * decides whether records are migrated, which install channel applies and whether attribution
 * state is made. The order matters: the database version must be known before a file is migrated,
 * and the migration is marked complete only after the settings file is saved. open_store prepares
 * the folder and the candidate list before handing over to load_store.
 */
#include "store/store_load.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "common/private_files.h"
#include "store/legacy_store.h"
#include "store/store_accounts.h"
#include "store/store_counters.h"
#include "store/store_repair.h"

namespace velmora::store {
namespace {

// Each value except current_file forces a save at the end of load_store. fresh_keeping_database
// differs from fresh in two ways: it skips the migration block and it gets no attribution state.
enum class LoadPath { current_file, previous_store, legacy_store, fresh, fresh_keeping_database };

Result<bool> file_exists(const std::filesystem::path& path) {
  std::error_code error;
  // A missing path gives false without an error; an error means the path could not be examined,
  // for instance for lack of permission. The two must stay apart, because load_store answers false
  // by looking for an older file or starting fresh.
  const bool exists = std::filesystem::exists(path, error);
  if (error) return make_error(ErrorCode::io_failed, path.string() + ": " + error.message());
  return exists;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // A folder opens as an empty stream (and a pipe would block the start):
  // name what is there instead of a parse error about an empty file.
  std::error_code status_error;
  // status() follows symbolic links, so a link to a regular file passes. When the call itself
  // fails, both checks below are skipped and the open reports the problem.
  const auto status = std::filesystem::status(path, status_error);
  if (!status_error && status.type() == std::filesystem::file_type::directory)
    return make_error(ErrorCode::io_failed, path.string() + " is a folder, not a settings file");
  if (!status_error && status.type() != std::filesystem::file_type::regular)
    return make_error(ErrorCode::io_failed, path.string() + " is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(ErrorCode::io_failed, os_error_text(errno));
  std::ostringstream text;
  // An empty file inserts nothing, which sets the fail bit on `text` and not on `in`. It is
  // therefore returned as an empty string, and the parser decides what that means.
  text << in.rdbuf();
  if (in.bad()) return make_error(ErrorCode::io_failed, os_error_text(errno));
  return text.str();
}

Error database_error(const std::string& detail) {
  return make_error(ErrorCode::io_failed, std::string(history_database_error_prefix) + detail);
}

// Both log hooks may be left unset; calling an empty std::function would throw, so callers go
// through these two helpers.
void log_info(const StoreSeams& seams, const std::string& message) {
  if (seams.log_info) seams.log_info(message);
}
void log_warning(const StoreSeams& seams, const std::string& message) {
  if (seams.log_warning) seams.log_warning(message);
}

// Renames without ever replacing what is at `to`: false with EEXIST when
// something is there.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
  error.clear();
  // With RENAME_NOREPLACE the kernel does the check and the rename as one step, so nothing can
  // appear at `to` in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two codes mean that the flag is not supported here. Any other failure, EEXIST
  // included, goes back to the caller, and set_store_aside needs EEXIST to know that it should try
  // the next name.
  if (errno != EINVAL && errno != ENOSYS) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  // A file system without the no-replace flag: check first (only this process
  // writes set-aside names, and it holds the single-instance lock).
  if (std::filesystem::exists(std::filesystem::symlink_status(to, error)) || error) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  std::filesystem::rename(from, to, error);
  return !error;
}

// Moves the unreadable file to the first free set-aside name; two starts in
// the same second keep both copies.
Result<std::filesystem::path> set_store_aside(const std::filesystem::path& store_path, std::int64_t now_unix_ms) {
  std::error_code error;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto aside = set_aside_path(store_path, now_unix_ms, attempt);
    if (rename_no_replace(store_path, aside, error)) return aside;
    // Only a taken name is worth another attempt. A failure such as a read-only folder would
    // repeat for each of the 1000 names, so it ends the loop at once.
    if (error != std::errc::file_exists) return make_error(ErrorCode::io_failed, error.message());
  }
  return make_error(ErrorCode::io_failed, "no free name to set the settings file aside");
}

}  // namespace

std::filesystem::path set_aside_path(const std::filesystem::path& store_path, std::int64_t now_unix_ms, int attempt) {
  // Whole seconds are enough because `attempt` separates files made within one second: 5000 and
  // 5999 both give 5, and attempts 0, 1 and 2 end in no suffix, "-1" and "-2". The time is UTC, so
  // the name does not depend on the machine's time zone.
  const std::time_t seconds = static_cast<std::time_t>(now_unix_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string suffix = attempt == 0 ? std::string() : "-" + std::to_string(attempt);
  return store_path.parent_path() / (store_path.filename().string() + ".unreadable-" + stamp + suffix + ".json");
}

Result<LocalStore> load_store(LoadStoreOptions options) {
  LocalStore store;
  store.seams = options.seams;
  // The credential form is borrowed through a raw pointer, so the caller has to keep it alive for
  // as long as the returned store is used.
  store.secrets = options.credentials;
  store.path = options.app_data / store_file_name;
  const StoreSeams& seams = store.seams;
  // Checked before the disk is touched, so a wrongly wired caller changes nothing. The repairs
  // further down call count_visible_characters without testing it again.
  if (options.credentials == nullptr || !seams.count_visible_characters || !seams.history_time_us)
    return make_error(ErrorCode::internal, "store load without credential form, character count or history time");
  // The form may have read plain values before this load, so the count is remembered and only an
  // increase is taken as a finding about this store.
  const std::size_t plain_before = options.credentials->plain_values_read();

  if (const std::size_t removed = remove_stray_temporary_files(options.app_data, seams.log_warning); removed > 0)
    log_info(seams, "[store] removed stray temporary files of an interrupted save: count=" + std::to_string(removed));

  // The current file wins over the previous one, and that over the legacy candidates, of which the
  // first existing one is taken. An error while looking stops the load instead of trying the next
  // place, since otherwise an unreachable current file would be treated as absent and older data
  // migrated in its stead.
  auto current_exists = file_exists(store.path);
  if (!current_exists.has_value()) return current_exists.error();
  std::optional<std::filesystem::path> source;
  LoadPath path = LoadPath::current_file;
  if (!current_exists.value()) {
    path = LoadPath::fresh;
    const auto previous = options.app_data / previous_store_file_name;
    auto previous_exists = file_exists(previous);
    if (!previous_exists.has_value()) return previous_exists.error();
    if (previous_exists.value()) {
      source = previous;
      path = LoadPath::previous_store;
    } else {
      for (const auto& candidate : options.legacy_store_candidates) {
        auto exists = file_exists(candidate);
        if (!exists.has_value()) return exists.error();
        if (exists.value()) {
          source = candidate;
          path = LoadPath::legacy_store;
          break;
        }
      }
    }
  }

  // The history database and its version table.
  const auto database_path = options.app_data / history_database_file_name;
  if (options.open_history_database) {
    // Asked before the opener runs, so the warning below tells what was on disk before this start.
    auto database_exists = file_exists(database_path);
    if (!database_exists.has_value()) return database_exists.error();
    if (path == LoadPath::current_file && !database_exists.value())
      log_warning(seams, "[store] history database missing beside the settings file; starting a new empty one: file=" +
                             database_path.string());
    auto opened = options.open_history_database(database_path, true);
    if (!opened.has_value()) return opened.error();
    store.history = std::move(opened).value();
    auto version = store.history->schema_version();
    if (!version.has_value()) return version.error();
    // Version 0 gets its schema created and version 1 goes on as it is. Version 2 is accepted
    // beside a current file, but without one it switches to a fresh store. Anything else, such as
    // 3, ends the load before any settings file is read or set aside.
    if (version.value() == 0) {
      if (auto created = store.history->create_schema(); !created.has_value()) return created.error();
    } else if (version.value() == 2 && path != LoadPath::current_file) {
      log_warning(seams, "[store] migrated history database found without its settings file; starting a fresh "
                         "store and keeping the database as it is: file=" + database_path.string());
      path = LoadPath::fresh_keeping_database;
      // A previous or legacy file found earlier is dropped here too. Together with the changed
      // path this keeps its records from being migrated again into a database that already went
      // through a migration.
      source.reset();
    } else if (version.value() != 1 && version.value() != 2) {
      return database_error("不支持的数据库版本 " + std::to_string(version.value()));
    }
  }

  std::optional<StoreProbe> probe;
  if (path == LoadPath::current_file) {
    auto bytes = read_whole_file(store.path);
    if (!bytes.has_value()) return bytes.error();
    auto parsed = parse_store_document(bytes.value(), options.credentials);
    if (parsed.has_value()) {
      store.data = std::move(parsed).value();
      // The probe is optional help for repair_settings. If it cannot be read the load still
      // succeeds, and the repair works from the parsed settings alone.
      if (auto read_probe = parse_store_probe(bytes.value()); read_probe.has_value()) probe = std::move(read_probe).value();
    } else {
      // One bad byte must not lock the user out: the file goes aside, whole.
      const auto aside = set_store_aside(store.path, seams.now_unix_ms());
      // Without a set-aside copy the start must stop: going on would lead to the save below, which
      // could replace the user's only copy of the file. The message carries both the parse error
      // and the rename error.
      if (!aside.has_value())
        return make_error(ErrorCode::io_failed, parsed.error().message + " (" + aside.error().message + ")");
      log_warning(seams, "[store] settings file unreadable, set aside and starting fresh: reason=" +
                             parsed.error().message + " file=" + aside.value().string());
      // store.data is still in its default state here. The migration branch below belongs to the
      // same if chain, so it is not entered after this change of path.
      path = LoadPath::fresh_keeping_database;
    }
  } else if (path != LoadPath::fresh_keeping_database) {
    if (source.has_value() && options.mark_phase) options.mark_phase("history-migration-start");
    std::map<std::string, std::vector<records::HistoryItem>> in_file_history;
    // Records go out through `sink`, while the settings and the probe come back through the
    // captured variables. Without a source file it succeeds without calling the sink, which is how
    // a fresh store passes through the same code and keeps its default data.
    auto fill = [&](const HistoryDatabase::RecordSink& sink) -> Result<void> {
      if (!source.has_value()) return {};
      auto migrated = migrate_store_history(*source, sink, account_key, options.credentials);
      if (!migrated.has_value()) return migrated.error();
      store.data = std::move(migrated.value().data);
      probe = std::move(migrated.value().probe);
      return {};
    };
    if (store.history) {
      if (auto migrated = store.history->migrate_legacy_history(fill); !migrated.has_value()) return migrated.error();
    } else {
      // Without a database the records stay in the document, in their profiles.
      auto sink = [&](const std::string& key, records::HistoryItem&& item) -> Result<void> {
        in_file_history[key].push_back(std::move(item));
        return {};
      };
      if (auto migrated = fill(sink); !migrated.has_value()) return migrated.error();
      // The sink collected the records by storage key; here each profile with such a key takes
      // over its list. The key is then cleared even if no records were found, because there is no
      // database for it to refer to. Profiles without a key keep the history they have.
      for (auto& [key, profile] : store.data.account_profiles) {
        if (!profile.history_storage_key.has_value()) continue;
        auto found = in_file_history.find(*profile.history_storage_key);
        if (found != in_file_history.end()) profile.history = std::move(found->second);
        profile.history_storage_key.reset();
      }
    }
  }
  if (store.history) {
    // Comes after the schema and migration steps, so a failure in those returns before the journal
    // mode is changed.
    if (auto wal = store.history->enable_wal(); !wal.has_value()) return wal.error();
  }

  // Taken after reading and before the first repair, so the later comparison shows exactly whether
  // the steps in between changed anything.
  const StoreData before = snapshot_store(store);
  StoreData& data = store.data;
  // The build's vendor is used only for a store that does not come from the current file or a
  // legacy one. A current file without a channel falls through to "direct" below, so an existing
  // installation is not credited to the vendor of a newer build.
  if (path == LoadPath::legacy_store) {
    data.legacy_installation = true;
  } else if (path != LoadPath::current_file && !data.install_channel.has_value()) {
    data.install_channel = options.build_vendor;
  }
  // Runs after the vendor was filled in, so it also covers an absent vendor and a blank one: "  "
  // becomes "direct".
  if (!data.install_channel.has_value() ||
      data.install_channel->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    data.install_channel = "direct";
  data.device_id = normalize_device_id(data.device_id, seams.new_uuid);
  normalize_history_list(data.history, seams);
  // Must run before repair_account_profiles, which copies the retention values from the settings
  // into profiles that have none.
  repair_settings(data.settings, probe);
  repair_account_profiles(store);

  const bool read_plain_credential = options.credentials->plain_values_read() > plain_before;
  // A current file is rewritten only for a reason: a stored device id " abc " becomes "abc", the
  // data differs from the snapshot and a save follows. An unchanged file without plain credentials
  // is left alone.
  bool save = path != LoadPath::current_file || !(store.data == before) || read_plain_credential;
  // Equality ignores the dirty flag, so a store without attribution state
  // compares equal once one is created below; that one is saved later.
  if (path == LoadPath::fresh) {
    if (!store.data.acquisition.has_value()) {
      // A fresh path has already set `save`, so the new state and the applied receipt go into the
      // store's first write.
      ensure_acquisition_state(store, true);
      if (options.apply_installer_receipt) options.apply_installer_receipt(*store.data.acquisition);
    }
  }
  if (read_plain_credential)
    log_info(seams, "[store] credentials read in plain text; rewriting the store protected");
  if (save) {
    if (auto saved = save_store(store); !saved.has_value()) {
      // A rewrite made only to protect a credential read in plain text must
      // not stop the start: the file stays as it was (the credential is never
      // written in the clear anew) and a later save protects it.
      const bool only_to_protect = path == LoadPath::current_file && store.data == before;
      // With a current file and unchanged data, the plain credential is the only trigger left for
      // this save. In all other cases memory and disk would disagree, so the load fails.
      if (!only_to_protect) return saved.error();
      log_warning(seams, "[store] credentials read in plain text could not be protected; the settings file stays "
                         "as it was until a later save: reason=" + saved.error().message);
    }
  }
  if (store.history) {
    // Has to follow the save. If the database were marked first and the save then failed, the next
    // start would find a version 2 database without a settings file, drop the older source and
    // begin fresh, losing the migrated settings.
    if (auto marked = store.history->mark_migration_complete(); !marked.has_value()) return marked.error();
  }
  if ((path == LoadPath::previous_store || path == LoadPath::legacy_store) && options.mark_phase)
    options.mark_phase("history-migration-complete");
  // Only a brand-new store gets its attribution state at the start; any other
  // store keeps none until the first usage observation makes one.
  return store;
}

Result<LocalStore> open_store(const std::filesystem::path& roaming, LoadStoreOptions options) {
  // Replaces any app_data the caller had set. The folder must exist before load_store, which opens
  // the database and saves the settings in it.
  options.app_data = roaming / app_identifier;
  if (auto made = create_private_folder(options.app_data); !made.has_value()) return made.error();
  // A caller's own list is kept as given. In the default list the order counts, since load_store
  // stops at the first file that exists.
  if (options.legacy_store_candidates.empty()) {
    options.legacy_store_candidates = {roaming / "com.lumetra.nimbra" / legacy_store_file_name,
                                       roaming / "lumetra-nimbra" / legacy_store_file_name};
  }
  return load_store(std::move(options));
}

Result<std::string> ensure_device_id(LocalStore& store) {
  const std::string normalized = normalize_device_id(store.data.device_id, store.seams.new_uuid);
  // The usual way out, as load_store has already normalised the id: "abc" returns without a write,
  // while " abc " is changed and saved.
  if (normalized == store.data.device_id) return normalized;
  store.data.device_id = normalized;
  if (auto saved = save_store(store); !saved.has_value()) return saved.error();
  return normalized;
}

}  // namespace velmora::store
