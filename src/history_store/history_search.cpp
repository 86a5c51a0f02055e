#include "history_store/history_search.h"

#include <simdjson.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "common/text.h"
#include "history_store/connection.h"
#include "history_store/history_queries.h"
#include "records/history_item.h"
#include "records/history_audio.h"

namespace velmora::history_store {

namespace detail {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// What the strict reader accepts for a field: the HistoryItem and
// HistoryAudio declarations (required, defaulted, optional) over the field
// types.
enum class FieldKind : std::uint8_t {
  text,             // required or defaulted text: a string, never null
  optional_text,    // a string or null
  flag,             // defaulted bool: true or false, never null
  optional_flag,    // true, false or null
  count,            // u32, never null
  length,           // u64, never null
  optional_length,  // u64 or null
  optional_audio,   // a HistoryAudio (object or array form) or null
};

struct FieldRule {
  std::string_view key;
  FieldKind kind;
};

// The 22 fields of a HistoryItem in declaration order (the array form's order).
constexpr std::array<FieldRule, 22> item_fields = {{
    {"id", FieldKind::text},
    {"traceId", FieldKind::optional_text},
    {"sessionId", FieldKind::optional_text},
    {"utteranceId", FieldKind::optional_text},
    {"generationId", FieldKind::optional_text},
    {"failureScope", FieldKind::optional_text},
    {"failureCode", FieldKind::optional_text},
    {"failureRetryable", FieldKind::optional_flag},
    {"polishRemoveTrailingPeriod", FieldKind::optional_flag},
    {"retryRequestId", FieldKind::optional_text},
    {"applicationId", FieldKind::optional_text},
    {"createdAt", FieldKind::text},
    {"mode", FieldKind::text},
    {"source", FieldKind::text},
    {"result", FieldKind::text},
    {"characterCount", FieldKind::count},
    {"durationMs", FieldKind::optional_length},
    {"targetLanguage", FieldKind::optional_text},
    {"selectedText", FieldKind::optional_text},
    {"error", FieldKind::optional_text},
    {"audio", FieldKind::optional_audio},
    {"audioSaveFailed", FieldKind::flag},
}};
constexpr std::size_t source_field = 13;
constexpr std::size_t result_field = 14;
// id, createdAt, mode, source, result.
constexpr std::uint32_t required_item_fields = (1u << 0) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14);
// The array form must reach the last required position and carry
// targetLanguage, selectedText and error.
constexpr std::size_t min_item_elements = 20;

// The 8 members of a HistoryAudio in declaration order; the first seven are
// required.
constexpr std::array<FieldKind, 8> audio_fields = {FieldKind::text,   FieldKind::text,   FieldKind::length,
                                                   FieldKind::length, FieldKind::length, FieldKind::text,
                                                   FieldKind::text,   FieldKind::flag};
constexpr std::uint32_t required_audio_fields = 0x7F;
constexpr std::size_t min_audio_elements = 7;

// Nesting a record needs is two levels (the record, its audio); deeper
// documents go to the strict reader, which holds the real limit.
constexpr std::size_t fast_max_depth = 16;

std::size_t item_field_index(std::string_view key) {
  for (std::size_t i = 0; i < item_fields.size(); ++i) {
    if (item_fields[i].key == key) return i;
  }
  return item_fields.size();
}

// A positive integer up to `max`. simdjson reads "-0" as the integer 0, so
// a zero could be either spelling: the strict reader decides those.
bool positive_integer_up_to(element value, std::uint64_t max) {
  if (value.type() == element_type::INT64) {
    std::int64_t number = 0;
    if (value.get_int64().get(number) != simdjson::SUCCESS) return false;
    return number > 0 && static_cast<std::uint64_t>(number) <= max;
  }
  if (value.type() == element_type::UINT64) {
    std::uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS) return false;
    return number <= max;
  }
  return false;
}

bool audio_fits(element value);

bool value_fits(FieldKind kind, element value) {
  const element_type type = value.type();
  const bool null = type == element_type::NULL_VALUE;
  switch (kind) {
    case FieldKind::text: return type == element_type::STRING;
    case FieldKind::optional_text: return null || type == element_type::STRING;
    case FieldKind::flag: return type == element_type::BOOL;
    case FieldKind::optional_flag: return null || type == element_type::BOOL;
    case FieldKind::count: return positive_integer_up_to(value, 0xFFFF'FFFFu);
    case FieldKind::length: return positive_integer_up_to(value, UINT64_MAX);
    case FieldKind::optional_length: return null || positive_integer_up_to(value, UINT64_MAX);
    case FieldKind::optional_audio: return null || audio_fits(value);
  }
  return false;
}

bool audio_fits(element value) {
  if (value.type() == element_type::OBJECT) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::uint32_t seen = 0;
    for (simdjson::dom::key_value_pair member : object) {
      const std::size_t number = records::history_audio_field(member.key);
      if (number == 0) continue;
      const std::uint32_t bit = 1u << (number - 1);
      if ((seen & bit) != 0) return false;  // duplicate field
      seen |= bit;
      if (!value_fits(audio_fields[number - 1], member.value)) return false;
    }
    return (seen & required_audio_fields) == required_audio_fields;
  }
  if (value.type() == element_type::ARRAY) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    std::size_t position = 0;
    for (element member : array) {
      if (position == audio_fields.size()) return false;  // more than 8 elements
      if (!value_fits(audio_fields[position], member)) return false;
      ++position;
    }
    return position >= min_audio_elements;
  }
  return false;
}

bool read_item_object(simdjson::dom::object object, StoredTexts& texts) {
  std::uint32_t seen = 0;
  for (simdjson::dom::key_value_pair member : object) {
    const std::size_t index = item_field_index(member.key);
    if (index == item_fields.size()) continue;  // skipped; simdjson has checked it is well-formed
    const std::uint32_t bit = 1u << index;
    if ((seen & bit) != 0) return false;  // duplicate field
    seen |= bit;
    if (!value_fits(item_fields[index].kind, member.value)) return false;
    if (index == source_field) texts.source = member.value.get_string().value_unsafe();
    if (index == result_field) texts.result = member.value.get_string().value_unsafe();
  }
  return (seen & required_item_fields) == required_item_fields;
}

bool read_item_array(simdjson::dom::array array, StoredTexts& texts) {
  std::size_t position = 0;
  for (element member : array) {
    if (position == item_fields.size()) return false;  // more than 22 elements
    if (!value_fits(item_fields[position].kind, member)) return false;
    if (position == source_field) texts.source = member.get_string().value_unsafe();
    if (position == result_field) texts.result = member.get_string().value_unsafe();
    ++position;
  }
  return position >= min_item_elements;
}

}  // namespace

struct StoredTextsReader::Parser {
  simdjson::dom::parser parser;
  bool usable = false;
};

StoredTextsReader::StoredTextsReader() : parser_(std::make_unique<Parser>()) {
  // Small at first, so that a reader that never searches pays little; the
  // capacity grows with the longest record read, the depth stays.
  parser_->usable = parser_->parser.allocate(4096, fast_max_depth) == simdjson::SUCCESS;
}

StoredTextsReader::~StoredTextsReader() = default;

bool StoredTextsReader::read(std::string_view item, StoredTexts& texts) {
  if (!parser_->usable) return false;
  // The strict tokenizer refuses a byte-order mark, which some JSON readers skip.
  if (!item.empty() && static_cast<unsigned char>(item.front()) == 0xEF) return false;
  // simdjson checks the whole text: JSON syntax, UTF-8, escapes, nothing but
  // white space after the one value. It copies the text into its own padded
  // buffer, reused between calls.
  element root;
  if (parser_->parser.parse(item.data(), item.size(), true).get(root) != simdjson::SUCCESS) return false;
  if (root.type() == element_type::OBJECT) {
    return read_item_object(root.get_object().value_unsafe(), texts);
  }
  if (root.type() == element_type::ARRAY) {
    return read_item_array(root.get_array().value_unsafe(), texts);
  }
  return false;
}

// ---- case mapping --------------------------------------------------------------

Result<std::unique_ptr<SearchLowerCaser>> SearchLowerCaser::create() {
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale: no Turkish or Lithuanian rules.
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || map == nullptr) {
    return history_db_error(std::string("cannot open the case mapping: ") + u_errorName(status));
  }
  return std::unique_ptr<SearchLowerCaser>(new SearchLowerCaser(map));
}

SearchLowerCaser::~SearchLowerCaser() { ucasemap_close(map_); }

void SearchLowerCaser::append_whole(std::string_view text) {
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const std::size_t room = out_.size() - length_;
    const std::int32_t length =
        ucasemap_utf8ToLower(map_, out_.data() + length_, static_cast<std::int32_t>(room), text.data(),
                             static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out_.resize(length_ + static_cast<std::size_t>(length) + 16);
      continue;
    }
    if (U_FAILURE(status)) {
      // Only ill-formed UTF-8 gets here, which the callers rule out; keep
      // the text as it is rather than lose it.
      out_.replace(length_, text.size(), text);
      length_ += text.size();
      return;
    }
    length_ += static_cast<std::size_t>(length);
    return;
  }
}

// Lower-casing changes the length of a few characters by half at most (two
// bytes become three); a run that grew more would make append_whole grow the
// buffer itself.
void SearchLowerCaser::reserve_for(std::size_t input_bytes) {
  const std::size_t needed = length_ + input_bytes * 3 / 2 + 16;
  if (out_.size() < needed) out_.resize(needed);
}

namespace {

// Which characters of the Basic Multilingual Plane lower-case to
// themselves, asked of ICU once per process: a bit test per character is
// what keeps Chinese text cheap.
class UnchangedByLowerCase {
 public:
  UnchangedByLowerCase() {
    for (UChar32 c = 0; c < 0x10000; ++c) {
      if (u_tolower(c) == c) bits_[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
  bool operator()(UChar32 c) const {
    if (c >= 0x10000) return u_tolower(c) == c;
    return ((bits_[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1) != 0;
  }

 private:
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

const UnchangedByLowerCase& unchanged_by_lower_case() {
  static const UnchangedByLowerCase table;
  return table;
}

// Of eight ASCII bytes, 0x20 in each that is one of 'A'..'Z'. Every byte is
// below 0x80, so the additions never carry into the next byte.
std::uint64_t ascii_capital_bits(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  const std::uint64_t from_a = word + ones * (0x80 - 'A');
  const std::uint64_t past_z = word + ones * (0x80 - 'Z' - 1);
  return ((from_a ^ past_z) & ones * 0x80) >> 2;
}

// glibc's memmem: a search by the first byte then a compare, as
// string_view::find does it, costs a compare at every 'e' or 'n' of the text.
bool contains(std::string_view text, std::string_view piece) {
  if (piece.empty()) return true;
  return ::memmem(text.data(), text.size(), piece.data(), piece.size()) != nullptr;
}

// Whether `text` holds a short byte sequence whose first byte is rare:
// memchr runs far ahead of memmem, which sets up a search each call.
bool holds_sequence(std::string_view text, std::string_view sequence) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (static_cast<std::size_t>(end - at) >= sequence.size()) {
    at = static_cast<const char*>(std::memchr(at, sequence.front(), static_cast<std::size_t>(end - at)));
    if (at == nullptr || static_cast<std::size_t>(end - at) < sequence.size()) return false;
    if (std::memcmp(at, sequence.data(), sequence.size()) == 0) return true;
    ++at;
  }
  return false;
}

// Eight ASCII bytes at once: 0x20 added to each of 'A'..'Z'.
std::uint64_t lower_ascii_word(std::uint64_t word) { return word | ascii_capital_bits(word); }

}  // namespace

// Without a capital sigma, the full lower-case mapping of the root locale
// depends on no context: each character maps alone. So ASCII is mapped
// here, non-ASCII characters that map to themselves are copied, and only a
// run of non-ASCII characters holding one that changes goes to ICU. (The one
// full mapping that is not a simple one, U+0130, changes under u_tolower too,
// so it goes to ICU.) Stops with false at a capital sigma.
bool SearchLowerCaser::append_by_runs(std::string_view text) {
  const UnchangedByLowerCase& unchanged_character = unchanged_by_lower_case();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  reserve_for(text.size());
  // Locals, not the members: every byte stored through the char buffer could
  // alias them, which would reload them per byte.
  char* out = out_.data();
  std::size_t length = length_;
  std::int32_t at = 0;
  while (at < size) {
    if (std::endian::native == std::endian::little && size - at >= 8) {
      // Eight bytes mapped as ASCII; as many of them are kept as are ASCII
      // before the first other byte (the first byte is the lowest here).
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at, 8);
      const std::uint64_t high_bits = word & 0x8080808080808080;
      const std::uint64_t lowered = lower_ascii_word(word & 0x7F7F7F7F7F7F7F7F);
      std::memcpy(out + length, &lowered, 8);
      const int ascii_bytes = high_bits == 0 ? 8 : std::countr_zero(high_bits) / 8;
      at += ascii_bytes;
      length += static_cast<std::size_t>(ascii_bytes);
      if (ascii_bytes > 0) continue;
    } else if (bytes[at] < 0x80) {
      const std::uint8_t c = bytes[at++];
      out[length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    const std::int32_t begin = at;
    bool unchanged = true;
    while (at < size && bytes[at] >= 0x80) {
      UChar32 c = 0;
      U8_NEXT(bytes, at, size, c);
      if (c == 0x3A3) return false;
      if (c < 0 || !unchanged_character(c)) unchanged = false;
    }
    const auto run_bytes = static_cast<std::size_t>(at - begin);
    if (unchanged) {
      std::memcpy(out + length, bytes + begin, run_bytes);
      length += run_bytes;
    } else {
      length_ = length;
      append_whole(text.substr(static_cast<std::size_t>(begin), run_bytes));
      reserve_for(static_cast<std::size_t>(size - at));
      out = out_.data();
      length = length_;
    }
  }
  length_ = length;
  return true;
}

std::string_view SearchLowerCaser::search_text(std::string_view source, std::string_view result) {
  length_ = 0;
  if (append_by_runs(source)) {
    reserve_for(1);
    out_[length_++] = ' ';
    if (append_by_runs(result)) return std::string_view(out_.data(), length_);
  }
  // A capital sigma: final sigma looks at the characters around it, across
  // the joining space too, so the joined text is mapped whole.
  joined_.assign(source);
  joined_ += ' ';
  joined_ += result;
  length_ = 0;
  reserve_for(joined_.size());
  append_whole(joined_);
  return std::string_view(out_.data(), length_);
}

std::optional<std::string_view> SearchLowerCaser::ascii_search_text(std::string_view source,
                                                                    std::string_view result) {
  for (const std::string_view text : {source, result}) {
    if (holds_sequence(text, "\xE2\x84\xAA") || holds_sequence(text, "\xC4\xB0")) return std::nullopt;
  }
  length_ = 0;
  reserve_for(source.size() + 1 + result.size());
  char* out = out_.data();
  const auto append = [&](std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, 8);
        // Masked, a byte such as 0xC1 would read as 'A': bytes of 0x80 and
        // above keep their 0x20 bit as it is.
        const std::uint64_t high_bits = word & 0x8080808080808080;
        const std::uint64_t lowered = word | (ascii_capital_bits(word & 0x7F7F7F7F7F7F7F7F) & ~(high_bits >> 2));
        std::memcpy(out + length_ + at, &lowered, 8);
      }
    }
    for (; at < text.size(); ++at) {
      const std::uint8_t c = bytes[at];
      out[length_ + at] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    length_ += text.size();
  };
  append(source);
  out[length_++] = ' ';
  append(result);
  return std::string_view(out_.data(), length_);
}

std::string_view SearchLowerCaser::lower(std::string_view text) {
  length_ = 0;
  reserve_for(text.size());
  append_whole(text);
  return std::string_view(out_.data(), length_);
}

bool SearchTerm::prepare(std::string_view term, bool home) {
  if (prepared_ && term == term_ && home == home_) return valid_;
  prepared_ = true;
  term_.assign(term);
  home_ = home;
  pieces_.clear();
  valid_ = text::is_valid_utf8(term_);
  if (!valid_) return false;
  ascii_only_ = std::all_of(term_.begin(), term_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (home_) {
    pieces_.push_back({0, term_.size()});
    return true;
  }
  const std::string_view whole = term_;
  std::string_view rest = whole;
  for (;;) {
    rest = text::trim_white_space(rest);
    if (rest.empty()) return true;
    const std::size_t end = text::find_white_space(rest);
    pieces_.push_back({static_cast<std::size_t>(rest.data() - whole.data()), end});
    rest.remove_prefix(end);
  }
}

bool SearchTerm::matches(std::string_view search_text) const {
  const std::string_view whole = term_;
  for (const auto& [offset, length] : pieces_) {
    if (!contains(search_text, whole.substr(offset, length))) return false;
  }
  return true;
}

// ---- the SQL function ----------------------------------------------------------

namespace {

struct MatchState {
  StoredTextsReader reader;
  std::unique_ptr<SearchLowerCaser> lower_caser;
  SearchTerm term;
};

void fail_function(sqlite3_context* context, const std::string& message) {
  sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
  sqlite3_result_error_code(context, SQLITE_CONSTRAINT_FUNCTION);
}

void fail_argument(sqlite3_context* context, int position, const char* what) {
  fail_function(context, "history_matches: argument " + std::to_string(position) + " must be " + what);
}

std::string_view value_text(sqlite3_value* value) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void history_matches(sqlite3_context* context, int, sqlite3_value** arguments) {
  auto& match_state = *static_cast<MatchState*>(sqlite3_user_data(context));
  if (sqlite3_value_type(arguments[0]) != SQLITE_TEXT) return fail_argument(context, 0, "UTF-8 text");
  const std::string_view item_text = value_text(arguments[0]);
  StoredTexts texts;
  const bool accepted = match_state.reader.read(item_text, texts);
  // simdjson validates the UTF-8 of the whole text, so only a text it
  // refused needs the check; the argument errors keep their order.
  if (!accepted && !text::is_valid_utf8(item_text)) return fail_argument(context, 0, "UTF-8 text");
  if (sqlite3_value_type(arguments[1]) != SQLITE_TEXT) return fail_argument(context, 1, "UTF-8 text");
  const std::string_view term = value_text(arguments[1]);
  if (sqlite3_value_type(arguments[2]) != SQLITE_INTEGER) {
    // The term's own fault comes first.
    if (!text::is_valid_utf8(term)) return fail_argument(context, 1, "UTF-8 text");
    return fail_argument(context, 2, "an integer");
  }
  const bool home = sqlite3_value_int64(arguments[2]) != 0;
  if (!match_state.term.prepare(term, home)) return fail_argument(context, 1, "UTF-8 text");

  // Undecided: the strict reader's verdict and error text are the answer.
  std::optional<records::HistoryItem> strict;
  if (!accepted) {
    auto item = records::read_history_item_json(item_text);
    if (!item.has_value()) return fail_function(context, item.error().message);
    strict = std::move(item).value();
    texts = StoredTexts{strict->source, strict->result};
  }
  // Most terms are ASCII, and most of the time goes into lower-casing the texts.
  std::optional<std::string_view> search_text;
  if (match_state.term.ascii_only()) search_text = match_state.lower_caser->ascii_search_text(texts.source, texts.result);
  if (!search_text) search_text = match_state.lower_caser->search_text(texts.source, texts.result);
  sqlite3_result_int(context, match_state.term.matches(*search_text) ? 1 : 0);
}

}  // namespace

Result<void> register_history_matches(Connection& connection) {
  auto lower_caser = SearchLowerCaser::create();
  if (!lower_caser.has_value()) return lower_caser.error();
  auto* match_state = new MatchState();
  match_state->lower_caser = std::move(lower_caser).value();
  if (sqlite3_create_function_v2(connection.handle(), "history_matches", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 match_state, history_matches, nullptr, nullptr,
                                 [](void* state) { delete static_cast<MatchState*>(state); }) != SQLITE_OK) {
    // SQLite calls the destructor itself when the registration fails.
    return connection.last_error();
  }
  return {};
}

}  // namespace detail

std::string history_search_term(std::string_view query) {
  auto lower_caser = detail::SearchLowerCaser::create();
  const std::string_view trimmed = text::trim_white_space(query);
  if (!lower_caser.has_value()) return std::string(trimmed);
  return std::string(lower_caser.value()->lower(trimmed));
}

bool history_texts_match(std::string_view source, std::string_view result, std::string_view term, bool home) {
  auto lower_caser = detail::SearchLowerCaser::create();
  if (!lower_caser.has_value()) return false;
  detail::SearchTerm search_term;
  if (!search_term.prepare(term, home)) return false;
  return search_term.matches(lower_caser.value()->search_text(source, result));
}

}  // namespace velmora::history_store
