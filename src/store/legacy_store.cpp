/*
 * Moves history out of an older JSON store file record by record, while the rest of the document
 * is collected and read as store data. The tokenizer drives a state machine that passes each
 * history record to the caller's sink under a storage key and keeps the other members as JSON. A
 * first pass handles the histories inside account profiles; if the file has no profiles, a second
 * pass files the top-level history under a key derived from the login. Records may reach the sink
 * before a later failure, so the caller has to be able to discard them.
 */
#include "store/legacy_store.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/json/tokenize.h"
#include "common/json/value.h"

namespace velmora::store {

namespace {

using json::Token;
using json::TokenKind;

// Put before the profile key to form the database key: "guest" gives "legacy:guest".
constexpr std::string_view storage_key_prefix = "legacy:";

bool opens_container(TokenKind kind) { return kind == TokenKind::begin_object || kind == TokenKind::begin_array; }
bool closes_container(TokenKind kind) { return kind == TokenKind::end_object || kind == TokenKind::end_array; }

// A state machine over the tokens of the whole document. Values that are
// kept are gathered token by token and built when complete; values that are
// dropped are only counted through; each history element is gathered, read
// as a history record and handed over before the next one starts.
class LegacyStoreReader final : public json::TokenSink {
 public:
  // Keeps references to all three arguments, so they must stay alive until finish has returned.
  LegacyStoreReader(const json::PositionResolver& positions, const LegacyHistorySink& sink,
                    const std::optional<std::string>& storage_key)
      : positions_(positions), sink_(sink), storage_key_(storage_key) {}

  // A value being gathered takes the token first, then a value announced by its key; the state
  // decides only when neither applies. Returning false stops the tokenizer, and error_ has been
  // set by then.
  bool on_token(Token& token) override {
    if (gather_ != Gather::none) return gather(token);
    if (pending_ != Gather::none) {
      gather_ = pending_;
      pending_ = Gather::none;
      return gather(token);
    }
    switch (state_) {
      case State::document: return open_object(token, State::top_member, "a local store object");
      case State::top_member: return top_member(token);
      case State::profiles:
        // Starts afresh for each accountProfiles member, so a repeated one replaces the collected
        // profiles of the earlier.
        profiles_ = nlohmann::json::object();
        return open_object(token, State::profile_member_key, "an account profiles object");
      case State::profile_member_key: return profile_entry(token);
      case State::profile: return open_object(token, State::profile_member, "an account profile object");
      case State::profile_member: return profile_member(token);
      case State::history:
        if (token.kind != TokenKind::begin_array) return fail(token, "a history records array");
        state_ = State::history_element;
        return true;
      case State::history_element:
        // This can only be the end of the history array itself, since gather consumes the brackets
        // nested in a record.
        if (token.kind == TokenKind::end_array) {
          state_ = after_history_;
          return true;
        }
        // The token in hand is already the record's first, so gathering starts at once instead of
        // through pending_.
        gather_ = Gather::record;
        return gather(token);
      case State::done: return true;
    }
    return true;
  }

  // A stop reports the reader's own error and malformed text the tokenizer's. With a storage key
  // nothing was collected, so the result is an empty object.
  Result<nlohmann::json> finish(const json::TokenizeOutcome& outcome) {
    if (outcome.status == json::TokenizeStatus::stopped) {
      return error_.value_or(make_error(ErrorCode::internal, "the legacy store reader stopped"));
    }
    if (outcome.status == json::TokenizeStatus::malformed) return *outcome.error;
    if (storage_key_.has_value()) return nlohmann::json::object();
    return std::move(collected_);
  }

 private:
  enum class State { document, top_member, profiles, profile_member_key, profile, profile_member, history,
                     history_element, done };
  // skip drops a value, value builds JSON from it, and record reads it as a history item for the
  // sink.
  enum class Gather { none, skip, value, record };

  bool fail(const Token& token, std::string_view expected) {
    error_ = make_error(ErrorCode::invalid_argument, "invalid type: " + json::describe_token(token) + ", expected " +
                                                         std::string(expected) +
                                                         json::position_suffix(positions_.position_of(token.offset)));
    return false;
  }

  // Anything but an opening brace fails, so a null accountProfiles or profile is an error, not an
  // empty object.
  bool open_object(const Token& token, State next, std::string_view expected) {
    if (token.kind != TokenKind::begin_object) return fail(token, expected);
    state_ = next;
    return true;
  }

  // Consumes no token: the next one must open the array. `after` is the state resumed once the
  // array closes.
  void stream_history(State after, std::string key) {
    history_key_ = std::move(key);
    after_history_ = after;
    state_ = State::history;
  }

  bool top_member(Token& token) {
    if (token.kind == TokenKind::end_object) {
      state_ = State::done;
      return true;
    }
    // In this mode only the top-level history matters, and every other member is counted through
    // without being stored.
    if (storage_key_.has_value()) {  // top-level mode
      if (token.text == "history") {
        stream_history(State::top_member, *storage_key_);
      } else {
        pending_ = Gather::skip;
      }
      return true;
    }
    // Without a storage key the top-level history is passed over, because its account is not known
    // yet; the second pass files it if needed.
    if (token.text == "history" || token.text == "historyStorageKey") {
      pending_ = Gather::skip;
    } else if (token.text == "accountProfiles") {
      state_ = State::profiles;
    } else {
      member_key_ = std::move(token.text);
      kept_in_ = &collected_;
      pending_ = Gather::value;
    }
    return true;
  }

  bool profile_entry(Token& token) {
    if (token.kind == TokenKind::end_object) {
      // Stored only when the object closes, so a file without accountProfiles yields no such
      // member.
      collected_["accountProfiles"] = std::move(profiles_);
      state_ = State::top_member;
      return true;
    }
    profile_key_ = std::move(token.text);
    profile_ = nlohmann::json::object();
    state_ = State::profile;
    return true;
  }

  bool profile_member(Token& token) {
    if (token.kind == TokenKind::end_object) {
      // The history went to the database under this key, whatever the file said.
      profile_["historyStorageKey"] = std::string(storage_key_prefix) + profile_key_;
      profiles_[profile_key_] = std::move(profile_);
      state_ = State::profile_member_key;
      return true;
    }
    if (token.text == "history") {
      stream_history(State::profile_member, std::string(storage_key_prefix) + profile_key_);
    } else {
      member_key_ = std::move(token.text);
      // profile_ is emptied for each new profile but stays the same object, so this pointer
      // remains valid while members are gathered.
      kept_in_ = &profile_;
      pending_ = Gather::value;
    }
    return true;
  }

  // Follows nesting until the value is complete. For {"a":[1]} the depth goes 1, 1, 2, 2, 1, 0 and
  // the last brace ends it; a plain number leaves the depth at 0 and ends at its first token.
  bool gather(Token& token) {
    if (opens_container(token.kind)) ++depth_;
    if (closes_container(token.kind)) --depth_;
    // Skipped values are never buffered, so a large dropped history costs no memory here.
    if (gather_ != Gather::skip) buffer_.tokens.push_back(std::move(token));
    if (depth_ > 0) return true;
    const Gather finished = gather_;
    gather_ = Gather::none;
    if (finished == Gather::value) {
      (*kept_in_)[member_key_] = json::value_from_tokens(buffer_);  // a later member replaces an earlier one
    } else if (finished == Gather::record) {
      Result<records::HistoryItem> item = json::read_tokens<records::HistoryItem>(buffer_, &positions_);
      buffer_.clear();
      if (!item.has_value()) {
        error_ = std::move(item).error();
        return false;
      }
      // An error from the sink ends the whole read and becomes its result.
      Result<void> filed = sink_(history_key_, std::move(item).value());
      if (!filed.has_value()) {
        error_ = std::move(filed).error();
        return false;
      }
    }
    buffer_.clear();
    return true;
  }

  const json::PositionResolver& positions_;
  const LegacyHistorySink& sink_;
  const std::optional<std::string>& storage_key_;

  State state_ = State::document;
  State after_history_ = State::top_member;
  Gather gather_ = Gather::none;
  // Set when a member's key has been read, and moved to gather_ when the value's first token
  // arrives.
  Gather pending_ = Gather::none;
  std::size_t depth_ = 0;
  json::TokenBuffer buffer_;

  std::string member_key_;
  // The object that receives the gathered member, either collected_ or profile_; set together with
  // member_key_ before a value is gathered.
  nlohmann::json* kept_in_ = nullptr;
  std::string history_key_;
  std::string profile_key_;
  nlohmann::json collected_ = nlohmann::json::object();
  nlohmann::json profiles_;
  nlohmann::json profile_;
  std::optional<Error> error_;
};

}  // namespace

// With no storage key, files the profiles' histories and returns the other members; with one,
// files just the top-level history under it and returns an empty object.
Result<nlohmann::json> read_legacy_store(json::ByteSource& source, const LegacyHistorySink& sink,
                                         const std::optional<std::string>& storage_key) {
  LegacyStoreReader reader(source, sink, storage_key);
  const json::TokenizeOutcome outcome = json::tokenize(source, reader);
  return reader.finish(outcome);
}

Result<MigratedStore> migrate_store_history(const std::filesystem::path& source, const LegacyHistorySink& sink,
                                            const AccountKeyOf& account_key, const json::SecretCodec* secrets) {
  Result<std::unique_ptr<json::FileByteSource>> first = json::FileByteSource::open(source);
  if (!first.has_value()) return std::move(first).error();
  Result<nlohmann::json> collected = read_legacy_store(*first.value(), sink, std::nullopt);
  // Destroys the first source before the same path may be opened again below.
  first.value().reset();
  if (!collected.has_value()) {
    return make_error(collected.error().code,
                      std::string(legacy_migration_failed_prefix) + collected.error().message);
  }

  MigratedStore migrated;
  // The probe is built before the collected document is moved away. A probe that cannot be read
  // leaves the default one and does not fail the migration.
  if (const auto settings = collected.value().find("settings"); settings != collected.value().end()) {
    Result<StoreProbe> probe = store_probe_from_value(nlohmann::json{{"settings", *settings}});
    if (probe.has_value()) migrated.probe = std::move(probe).value();
  }
  Result<StoreData> data = store_data_from_value(std::move(collected).value(), secrets);
  if (!data.has_value()) return std::move(data).error();
  migrated.data = std::move(data).value();
  // Histories inside profiles were filed during the first pass, so nothing remains to be done. An
  // empty accountProfiles object continues below like a missing one.
  if (!migrated.data.account_profiles.empty()) return migrated;

  // Without profiles the top-level history is the one account's history.
  const std::string key = account_key(migrated.data.login);
  const std::string storage_key = std::string(storage_key_prefix) + key;
  // A second read is needed because the key depends on the login, which is known only after the
  // whole document has been read. A new source starts again at the beginning.
  Result<std::unique_ptr<json::FileByteSource>> second = json::FileByteSource::open(source);
  if (!second.has_value()) return std::move(second).error();
  Result<nlohmann::json> filed = read_legacy_store(*second.value(), sink, storage_key);
  if (!filed.has_value()) return std::move(filed).error();

  // The profile's own history stays empty, since the records went to the sink; the storage key
  // links the two.
  AccountLocalData profile;
  profile.booked_words = migrated.data.settings.booked_words;
  profile.history_storage_key = storage_key;
  migrated.data.account_profiles.emplace(key, std::move(profile));
  return migrated;
}

}  // namespace velmora::store
