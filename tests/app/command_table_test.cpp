#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"

namespace {

using namespace velmora;


// The page calls commands by these names: each is one lower-case snake_case
// word sequence, named once, with a body.
TEST(CommandTable, NamesEachCommandOnce_WithABody) {
  std::set<std::string_view> names;
  for (const auto& row : app::command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    EXPECT_NE(row.run, nullptr) << row.name;
    ASSERT_FALSE(row.name.empty());
    EXPECT_TRUE(row.name.front() != '_' && row.name.back() != '_') << row.name;
    for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.name;
  }
}

TEST(CommandTable, FindsOnlyWholeExactNames) {
  // The lookup orders by length first: a name one byte longer or shorter
  // than a command finds only a command of exactly that name.
  for (const auto& row : app::command_table()) {
    EXPECT_EQ(app::find_command(row.name), &row) << row.name;
    const std::string name(row.name);
    for (const std::string& near : {name.substr(0, name.size() - 1), name + "s", "x" + name}) {
      const auto* found = app::find_command(near);
      if (found != nullptr) EXPECT_EQ(found->name, near);
    }
  }
  for (const char* name : {"Get_settings", "get_settings ", "get_setting", " get_settings", "GET_SETTINGS", "",
                           "plugin:app|version"}) {
    EXPECT_EQ(app::find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, PutsSignedParametersFirst_AndTheExpectedLoginWhereTheAccountMatters) {
  std::set<std::string_view> signed_first;
  std::map<std::string_view, bool> expected_login;  // name -> optional
  for (const auto& row : app::command_table()) {
    for (std::size_t index = 0; index < row.param_count; ++index) {
      const auto& param = row.params[index];
      if (param.key == "signedParams" && index == 0) signed_first.insert(row.name);
      if (param.key == "expectedLogin") expected_login[row.name] = param.optional;
    }
  }
  const std::set<std::string_view> service_commands = {
      "batch_delete_hot_words", "create_hot_word", "create_hot_words", "delete_hot_word",
      "get_account_polish_config", "import_hot_words", "list_hot_words", "submit_generation_correction",
      "submit_suggestion_action", "update_account_polish_config", "update_hot_word", "get_realtime_ticket",
      "get_speech_statistics", "get_target_languages", "get_weekly_usage", "recover_local_recording"};
  EXPECT_EQ(signed_first, service_commands);
  // retry_failed_history names the record first, then signedParams.
  EXPECT_EQ(app::find_command("retry_failed_history")->params[1].key, "signedParams");

  const std::map<std::string_view, bool> expected = {
      {"delete_history_batch", false},       {"export_history_document", false}, {"get_account_polish_config", false},
      {"get_history_item", false},           {"get_local_history_characters", false},
      {"get_local_history_usage", false},    {"list_history_ids", false},        {"list_history_page", false},
      {"resolve_failed_history_retry", false}, {"set_history_retention", false}, {"update_account_polish_config", false},
      {"clear_history", true},               {"delete_history", true},           {"retry_failed_history", true}};
  EXPECT_EQ(expected_login, expected);
}

TEST(CommandTable, RejectsWithServiceOrRetryErrorObjectsWhereThoseOwnersDo) {
  std::set<std::string_view> service, retry;
  for (const auto& row : app::command_table()) {
    if (row.errors == app::ErrorForm::service_error) service.insert(row.name);
    if (row.errors == app::ErrorForm::retry_error) retry.insert(row.name);
  }
  EXPECT_EQ(service.size(), 15u);  // two realtime, two usage, eleven personalization
  EXPECT_TRUE(service.count("get_realtime_ticket_signing_context"));
  EXPECT_FALSE(service.count("get_target_languages"));
  EXPECT_EQ(retry, (std::set<std::string_view>{"recover_local_recording", "resolve_failed_history_retry",
                                               "retry_failed_history"}));
}

// The page's command list is written from the table's source text by a
// script of the web interface's build (scripts/write-command-list.mjs): it
// names every command of the table, in the table's order, with the same
// argument keys, optional where the table's are. A row the script misread or
// skipped would leave the page's type check blind to that command.
TEST(CommandTable, IsWhatThePagesCommandListNames) {
  std::ifstream file(VELMORA_COMMAND_LIST);
  ASSERT_TRUE(file) << VELMORA_COMMAND_LIST << " is missing: building velmora_ui writes it";
  struct Listed {
    std::string name;
    std::vector<std::pair<std::string, bool>> params;  // key, optional
  };
  std::vector<Listed> listed;
  const std::regex entry(R"(^  ([a-z0-9_]+): (Record<string, never>|\{ (.*) \});$)");
  const std::regex param(R"(^([A-Za-z0-9_]+)(\??): )");
  std::string line;
  while (std::getline(file, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, entry)) continue;
    Listed command{match[1].str(), {}};
    std::stringstream fields(match[3].str());
    std::string field;
    while (std::getline(fields, field, ';')) {
      if (!field.empty() && field.front() == ' ') field.erase(0, 1);
      std::smatch key;
      ASSERT_TRUE(std::regex_search(field, key, param)) << line;
      command.params.emplace_back(key[1].str(), key[2].length() == 1);
    }
    listed.push_back(std::move(command));
  }
  const auto table = app::command_table();
  ASSERT_EQ(listed.size(), table.size()) << "rebuild velmora_ui to rewrite " << VELMORA_COMMAND_LIST;
  for (std::size_t index = 0; index < table.size(); ++index) {
    const auto& row = table[index];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(listed[index].name, row.name);
    std::vector<std::pair<std::string, bool>> params;
    for (std::size_t at = 0; at < row.param_count; ++at) {
      params.emplace_back(std::string(row.params[at].key), row.params[at].optional);
    }
    EXPECT_EQ(listed[index].params, params);
  }
}

}  // namespace
