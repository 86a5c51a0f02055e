/*
 * Serves registry keys and values out of one JSON file. FileRegistry and the key objects it opens
 * share one State through a shared_ptr, so a key stays usable after its registry is gone. An
 * operation on a key takes the State's mutex, looks for an injected fault, and only then loads and
 * checks the whole file; a change is made in the parsed JSON and saved whole. State's own methods
 * take no lock, so their caller must hold the mutex across the load and the save.
 */
#include "platform/file_registry.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velmora::platform {
namespace {

using nlohmann::json;

// Folds ASCII letters only, whatever the locale; other bytes stay as they are. Keys and value
// names are stored and looked up in this form, so "Run" and "RUN" meet in one entry.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* type_name(RegistryValueType type) {
  switch (type) {
    case RegistryValueType::string: return "REG_SZ";
    case RegistryValueType::expand_string: return "REG_EXPAND_SZ";
    case RegistryValueType::multi_string: return "REG_MULTI_SZ";
    case RegistryValueType::dword: return "REG_DWORD";
    case RegistryValueType::qword: return "REG_QWORD";
    case RegistryValueType::binary: return "REG_BINARY";
    case RegistryValueType::invalid: break;
  }
  return "REG_NONE";
}

// Inverts type_name by trying each type in the list, so the two cannot disagree on a spelling. A
// new type must be added here as well, or its values read back as invalid, as any unknown name
// does.
RegistryValueType type_of(const std::string& name) {
  for (auto type : {RegistryValueType::string, RegistryValueType::expand_string, RegistryValueType::multi_string,
                    RegistryValueType::dword, RegistryValueType::qword, RegistryValueType::binary}) {
    if (name == type_name(type)) return type;
  }
  return RegistryValueType::invalid;
}

json value_to_json(const RegistryValue& value) {
  json out = {{"type", type_name(value.type)}};
  if (value.is_text()) out["data"] = value.text;
  else if (value.type == RegistryValueType::binary) out["data"] = value.bytes;
  else out["data"] = value.number;
  return out;
}

// Data that does not fit the stored type is passed over without an error: a REG_DWORD whose data
// is the text "5" or the number -5 comes back as a dword with its number left at the default.
RegistryValue value_from_json(const json& stored) {
  RegistryValue value;
  value.type = type_of(stored.value("type", ""));
  const json& data = stored.contains("data") ? stored.at("data") : json();
  if (value.is_text() && data.is_string()) value.text = data.get<std::string>();
  if (value.type == RegistryValueType::binary && data.is_string()) value.bytes = data.get<std::string>();
  if ((value.type == RegistryValueType::dword || value.type == RegistryValueType::qword) && data.is_number_unsigned()) {
    value.number = data.get<std::uint64_t>();
  }
  return value;
}

Error registry_error(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

// Checked once per load, so that the operations below never meet a member of
// the wrong type (nlohmann would throw).
bool well_formed(const json& hive) {
  // A syntax error or an empty file arrives here as a discarded value, because load() parses with
  // exceptions off. The contains tests must stay ahead of the lookups: operator[] on a const
  // object requires the member to exist.
  if (hive.is_discarded() || !hive.is_object() || !hive.contains("keys") || !hive["keys"].is_object()) return false;
  for (const auto& key : hive["keys"]) {
    if (!key.is_object() || !key.contains("values") || !key["values"].is_object()) return false;
    for (const auto& value : key["values"]) {
      // Only the presence of the data is checked, not its type; value_from_json copes with a
      // mismatch.
      if (!value.is_object() || !value.contains("type") || !value["type"].is_string() || !value.contains("data")) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

struct FileRegistry::State {
  std::mutex mutex;
  std::filesystem::path file;
  // Keyed by operation and lower-case key, so a fault on get leaves set on the same key working.
  std::map<std::pair<Operation, std::string>, std::string> faults;
  // Lower-case key to the text that set_string stores in place of its argument.
  std::map<std::string, std::string> rewrites;

  std::optional<Error> fault(Operation operation, std::string_view key) {
    auto found = faults.find({operation, lower(key)});
    if (found == faults.end()) return std::nullopt;
    return registry_error(found->second);
  }

  // {"keys": {"<key, lower case>": {"name": "<as written>", "values": {"<name, lower case>":
  //   {"name": "...", "type": "REG_SZ", "data": ...}}}}}
  Result<json> load() {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // No file yet means an empty registry, not an error; the first save creates it.
      if (!std::filesystem::exists(file)) return json{{"keys", json::object()}};
      return registry_error("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json hive = json::parse(text, nullptr, false);
    if (!well_formed(hive)) return registry_error("the registry file " + file.string() + " is damaged");
    return hive;
  }

  Result<void> save(const json& hive) {
    std::error_code failure;
    // A bare file name has an empty parent and needs no folder. A failure here is not acted on;
    // the write that follows decides whether the save succeeds.
    if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), failure);
    // Durable as the registry it stands for: what the user chose at startup.
    // It lies among velmora's own files, private as they are.
    auto saved = atomic_file::write_file(
        file, hive.dump(2) + "\n",
        {atomic_file::Durability::durable, atomic_file::Commit::replace, atomic_file::Access::owner_only});
    if (!saved.has_value()) return registry_error("cannot replace " + file.string() + ": " + saved.error().message);
    return {};
  }

  // Keeps two outcomes apart: an error means the file could not be used, while an empty optional
  // means it was read and holds no such key or value.
  Result<std::optional<RegistryValue>> get(std::string_view key, std::string_view name) {
    auto hive = load();
    if (!hive.has_value()) return hive.error();
    const json& keys = hive.value()["keys"];
    const auto found_key = keys.find(lower(key));
    if (found_key == keys.end() || !found_key->contains("values")) return std::optional<RegistryValue>();
    const json& values = found_key->at("values");
    const auto found = values.find(lower(name));
    if (found == values.end()) return std::optional<RegistryValue>();
    return std::optional<RegistryValue>(value_from_json(*found));
  }

  Result<void> put(std::string_view key, std::string_view name, const RegistryValue& value) {
    auto hive = load();
    if (!hive.has_value()) return hive.error();
    // operator[] adds the key when it is missing, and likewise its values object below, so a first
    // write needs no separate creation step.
    json& entry = hive.value()["keys"][lower(key)];
    entry["name"] = std::string(key);
    json stored = value_to_json(value);
    stored["name"] = std::string(name);
    // Replaces a value whose name differs only in letter case: after "App" and then "APP" there is
    // one member "app", with "APP" as its recorded name. Other values of the key stay.
    entry["values"][lower(name)] = std::move(stored);
    return save(hive.value());
  }

  Result<void> remove(std::string_view key, std::string_view name) {
    auto hive = load();
    if (!hive.has_value()) return hive.error();
    json& keys = hive.value()["keys"];
    const auto found_key = keys.find(lower(key));
    // As RegDeleteValue does for a value that is not there.
    if (found_key == keys.end() || !found_key->contains("values") || !found_key->at("values").contains(lower(name))) {
      return registry_error("The system cannot find the file specified.");
    }
    // The key's entry stays even when its last value goes, with an empty values object that
    // well_formed still accepts.
    found_key->at("values").erase(lower(name));
    return save(hive.value());
  }
};

namespace {

// Holds only the shared state and the path, no values, so two objects open on the same key see
// each other's changes at their next call.
class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::shared_ptr<FileRegistry::State> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}

  Result<std::optional<RegistryValue>> get_value(std::string_view name) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->fault(FileRegistry::Operation::get, path_)) return *fault;
    return state_->get(path_, name);
  }

  Result<void> set_string(std::string_view name, std::string_view data) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->fault(FileRegistry::Operation::set, path_)) return *fault;
    RegistryValue value{RegistryValueType::string, std::string(data), 0, {}};
    // The rewrite is chosen by key alone, so it applies to whichever value name is set, and the
    // call still reports success; only reading the value back shows the difference.
    if (auto rewrite = state_->rewrites.find(lower(path_)); rewrite != state_->rewrites.end()) {
      value.text = rewrite->second;
    }
    return state_->put(path_, name, value);
  }

  Result<void> delete_value(std::string_view name) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->fault(FileRegistry::Operation::remove, path_)) return *fault;
    return state_->remove(path_, name);
  }

 private:
  std::shared_ptr<FileRegistry::State> state_;
  std::string path_;
};

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path file) : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
}

Result<std::unique_ptr<RegistryKey>> FileRegistry::open_current_user_key(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  if (auto fault = state_->fault(Operation::open, path)) return *fault;
  // A file that cannot be read makes every key unopenable, as a broken hive would.
  auto hive = state_->load();
  if (!hive.has_value()) return hive.error();
  // The hive just loaded served as a check and is not passed on. The path keeps the caller's
  // spelling, which put() later records as the key's name.
  return std::unique_ptr<RegistryKey>(std::make_unique<FileRegistryKey>(state_, std::string(path)));
}

// Goes past faults and rewrites, so a test can plant a value, also of a type that set_string
// cannot write, while a fault is in force.
Result<void> FileRegistry::put_value(std::string_view key, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(state_->mutex);
  return state_->put(key, name, value);
}

std::optional<RegistryValue> FileRegistry::peek_value(std::string_view key, std::string_view name) {
  std::lock_guard lock(state_->mutex);
  auto value = state_->get(key, name);
  // A file that cannot be read gives nullopt just as a missing value does, so nullopt alone does
  // not prove that the value is absent.
  return value.has_value() ? value.value() : std::nullopt;
}

void FileRegistry::inject_fault(Operation operation, std::string_view key, std::string message) {
  std::lock_guard lock(state_->mutex);
  // A second fault for the same operation and key replaces the first one's message.
  state_->faults[{operation, lower(key)}] = std::move(message);
}

void FileRegistry::inject_rewrite(std::string_view key, std::string stored) {
  std::lock_guard lock(state_->mutex);
  state_->rewrites[lower(key)] = std::move(stored);
}

// Drops the rewrites along with the faults; values already stored through a rewrite stay in the
// file.
void FileRegistry::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
  state_->rewrites.clear();
}

// Each call builds a separate State with its own mutex, so operations are serialised only among
// keys opened from the same registry object.
std::unique_ptr<Registry> make_user_registry(std::filesystem::path stand_in_file) {
  return std::make_unique<FileRegistry>(std::move(stand_in_file));
}

}  // namespace velmora::platform
