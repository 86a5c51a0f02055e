/*
 * Pins the checks made on ids, import files, batches and suggestion words before they are used.
 * The validators return an Outcome, and the tables compare its message, with an empty string
 * standing for acceptance. Where an input breaks several rules, the expected message shows which
 * check comes first, so reordering checks in a validator can fail these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hot_words/dictionary_records.h"
#include "hot_words/hot_word_error.h"

namespace velmora::hot_words {
namespace {

template <class T>
std::string message_of(const Outcome<T>& outcome) {
  const auto* error = error_of(outcome);
  return error == nullptr ? "" : error->message;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Backslash, slash and dot are refused along with spaces and non-ASCII text. Length isn't limited
// here: 12,000 allowed characters pass. The status is 0, unlike the 400 of the file and batch
// checks.
TEST(HotWordIdCheck, OnlyAsciiLettersDigitsUnderscoreAndHyphen) {
  for (const std::string bad : {"", "a b", "a.b", "a/b", "词", "a\\b"}) {
    auto checked = validate_hot_word_id(bad);
    ASSERT_NE(error_of(checked), nullptr) << bad;
    EXPECT_EQ(*error_of(checked), (HotWordCommandError{0, "HOT_WORD_CONFIG_INVALID", "词条标识无效，请刷新词典后重试。", false, ""}));
  }
  EXPECT_EQ(error_of(validate_hot_word_id("a")), nullptr);
  EXPECT_EQ(error_of(validate_hot_word_id(repeat("aZ09_-", 2000))), nullptr);
}

// The empty words.csv gets the file type message, which shows that the name is checked before the
// size. The extension ignores case, but a trailing space defeats it. Exactly 1,048,576 bytes pass
// and one more fails. Size counts raw bytes, so a file holding just the three-byte UTF-8 mark
// isn't empty.
TEST(ImportFileCheck, NameThenSizeThenEncoding) {
  const std::string txt = "请选择 TXT 格式的词典文件。";
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"words.TxT", "a", ""},
      {".txt", "a", ""},
      {"words.txt ", "a", txt},
      {"txt", "a", txt},
      {"words.txt.bak", "a", txt},
      {"words.csv", "", txt},
      {"words.txt", "", "词典文件不能为空。"},
      {"words.txt", std::string(1024 * 1024, 'a'), ""},
      {"words.txt", std::string(1024 * 1024 + 1, 'a'), "词典文件不能超过 1 MB。"},
      {"words.txt", "\xEF\xBB\xBF", ""},
      {"words.txt", "\xEF\xBB\xBF\xFF", "词典文件必须使用 UTF-8 编码。"},
      {"words.txt", "\xEF\xBB\xBF\xEF\xBB\xBFword", ""},
      {"words.txt", "\xC4\xE3\xBA\xC3", "词典文件必须使用 UTF-8 编码。"},  // GBK text
  };
  for (const auto& c : cases) {
    auto checked = validate_import_file(c.name, c.content);
    EXPECT_EQ(message_of(checked), c.message) << c.name << " " << c.content.size();
    if (const auto* error = error_of(checked)) {
      EXPECT_EQ(error->code, "HOT_WORD_IMPORT_FILE_INVALID");
      EXPECT_EQ(error->status, 400);
    }
  }
}

// Ids are checked in list order, and the first fault found decides the message. In {"a", "", "a"}
// the empty id comes before the repeat, so it is reported as invalid; in {"a", "a", ""} the repeat
// comes first. Comparison is case-sensitive, so "Ab" and "aB" may go together.
TEST(BatchDeleteCheck, CountThenTheFirstBadOrRepeatedIdDecides) {
  const std::string count = "每次请选择 1 到 100 个热词。";
  const std::string invalid = "所选热词包含无效标识，请刷新词典后重试。";
  const std::string repeated = "所选热词不能重复。";
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("id" + std::to_string(i));
  auto hundred_one = hundred;
  hundred_one.push_back("x");
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, count},
      {hundred_one, count},
      {hundred, ""},
      {{"Ab", "aB"}, ""},
      {{"a", "", "a"}, invalid},
      {{"a", "a", ""}, repeated},
  };
  for (const auto& c : cases) {
    auto checked = validate_batch_delete_ids(c.ids);
    EXPECT_EQ(message_of(checked), c.message) << c.ids.size();
    if (const auto* error = error_of(checked)) {
      EXPECT_EQ(error->code, "HOT_WORD_BATCH_DELETE_INVALID");
      EXPECT_EQ(error->status, 400);
    }
  }
}

// Repeated words pass this check, even a hundred copies of "w", unlike ids in a batch delete. A
// word of spaces fails, and the source must match in case: "manual" is refused.
TEST(BatchAddCheck, CountWordsAndSources) {
  const std::string bad = "词条或添加来源无效。";
  std::vector<HotWordUpload> hundred(100, {"w", "AUTO"});
  auto hundred_one = hundred;
  hundred_one.push_back({"w", "AUTO"});
  struct Case {
    std::vector<HotWordUpload> items;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "一次请添加 1～100 个词条。"},
      {hundred_one, "一次请添加 1～100 个词条。"},
      {hundred, ""},
      {{{"  ", "MANUAL"}}, bad},
      {{{"w", "manual"}}, bad},
      {{{"w", "MANUAL"}, {" w ", "AUTO"}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_hot_word_uploads(c.items);
    EXPECT_EQ(message_of(checked), c.message) << c.items.size();
    if (const auto* error = error_of(checked)) {
      EXPECT_EQ(error->code, "HOT_WORD_IMPORT_FILE_INVALID");
    }
  }
}

// The limit is 100 characters, not bytes: a hundred copies of "词" take 300 bytes in UTF-8 and
// still pass, and the outer spaces don't count. One bad word anywhere in the list is enough, while
// an empty list has none.
TEST(SuggestionWords, CountCharactersOfTheTrimmedWord) {
  EXPECT_FALSE(has_invalid_suggestion_word({}));
  EXPECT_FALSE(has_invalid_suggestion_word({" " + repeat("词", 100) + " "}));
  EXPECT_TRUE(has_invalid_suggestion_word({"ok", repeat("词", 101)}));
  EXPECT_TRUE(has_invalid_suggestion_word({"ok", "   "}));
}

// Both separators count whatever the platform, even mixed in one path. A path ending in a
// separator gives an empty name.
TEST(FileNameComponent, TheTextAfterTheLastSeparatorOfEitherKind) {
  EXPECT_EQ(file_name_component("C:\\Users\\me\\热词.txt"), "热词.txt");
  EXPECT_EQ(file_name_component("dir/sub\\a/words.txt"), "words.txt");
  EXPECT_EQ(file_name_component("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(file_name_component("words.txt"), "words.txt");
  EXPECT_EQ(file_name_component("dir/"), "");
}

}  // namespace
}  // namespace velmora::hot_words
