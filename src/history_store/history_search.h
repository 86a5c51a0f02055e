#pragma once

// The search function "history_matches" of the reader connections and the
// two pieces that make it cheap per row, exposed for the tests:
//
// - StoredTextsReader reads a stored HistoryItem's source and result with
//   simdjson and checks every rule of the strict HistoryItem reader on the
//   way. It only ever answers "certainly accepted, with these texts" or
//   "undecided"; on undecided the function runs the strict reader, whose
//   verdict and error text are final. So a record the strict reader refuses
//   is never searched, and a record it accepts is never refused.
// - SearchLowerCaser applies the full lower-case mapping (final sigma
//   included) into buffers kept between rows.
//
// One instance of each lives per connection (SQLite calls a connection's
// functions on one thread at a time); nothing is shared between connections.

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct UCaseMap;

namespace velmora::history_store::detail {

class Connection;

// Registers "history_matches" (3 arguments, UTF-8, deterministic) with its
// own per-connection state.
Result<void> register_history_matches(Connection& connection);

struct StoredTexts {
  std::string_view source;
  std::string_view result;
};

class StoredTextsReader {
 public:
  StoredTextsReader();
  ~StoredTextsReader();
  StoredTextsReader(const StoredTextsReader&) = delete;
  StoredTextsReader& operator=(const StoredTextsReader&) = delete;

  // True when the strict reader would accept `item` as one whole record;
  // `texts` then holds its source and result (valid until the next call).
  // False when only the strict reader can tell: the text may be malformed,
  // or merely lie outside what is checked here (an integer field holding 0,
  // which simdjson cannot tell from -0; nesting deeper than a record needs;
  // a number beyond 64 bits).
  bool read(std::string_view item, StoredTexts& texts);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

class SearchLowerCaser {
 public:
  // Fails only when ICU's case mapping cannot be opened.
  static Result<std::unique_ptr<SearchLowerCaser>> create();
  ~SearchLowerCaser();
  SearchLowerCaser(const SearchLowerCaser&) = delete;
  SearchLowerCaser& operator=(const SearchLowerCaser&) = delete;

  // The lower-case form of source, one space and result; valid until the
  // next call. Both texts must be valid UTF-8.
  std::string_view search_text(std::string_view source, std::string_view result);
  // The lower-case form of one text, through ICU as a whole.
  std::string_view lower(std::string_view text);
  // For a term of ASCII only: source, one space and result with only ASCII
  // letters lower-cased, every other byte as it is. An ASCII term occurs in
  // it exactly where it occurs in search_text(), since no other character
  // lower-cases to ASCII but KELVIN SIGN and CAPITAL I WITH DOT ABOVE: with
  // one of those in the texts there is no answer, and search_text() decides.
  std::optional<std::string_view> ascii_search_text(std::string_view source, std::string_view result);

 private:
  explicit SearchLowerCaser(UCaseMap* map) : map_(map) {}
  void reserve_for(std::size_t input_bytes);
  void append_whole(std::string_view text);
  bool append_by_runs(std::string_view text);

  UCaseMap* map_;
  std::string joined_;
  std::string out_;  // scratch; only the first length_ bytes are the answer
  std::size_t length_ = 0;
};

// A search term split into the pieces that must all occur (the whole term
// when `home`, else its words between White_Space), kept while SQLite keeps
// passing the same term row after row.
class SearchTerm {
 public:
  // False when the term is not valid UTF-8.
  bool prepare(std::string_view term, bool home);
  // On an already lower-cased search text; a term without pieces matches.
  bool matches(std::string_view search_text) const;
  // Every byte of the term is ASCII (so is every piece).
  bool ascii_only() const { return ascii_only_; }

 private:
  bool prepared_ = false;
  bool valid_ = false;
  bool home_ = false;
  bool ascii_only_ = false;
  std::string term_;
  std::vector<std::pair<std::size_t, std::size_t>> pieces_;  // offset, length
};

}  // namespace velmora::history_store::detail
