#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/commands.h"

namespace {

using namespace velmora;
using lib::ArgKind;

// The page calls commands by these names: each is one lower-case snake_case
// word sequence, named once, with a body.
TEST(CommandTable, NamesEachCommandOnce_WithABody) {
  std::set<std::string_view> names;
  for (const auto& row : lib::command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    EXPECT_NE(row.body, nullptr) << row.name;
    ASSERT_FALSE(row.name.empty());
    EXPECT_TRUE(row.name.front() != '_' && row.name.back() != '_') << row.name;
    for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.name;
  }
}

TEST(CommandTable, FindsOnlyWholeExactNames) {
  // The lookup orders by length first: a name one byte longer or shorter
  // than a command finds only a command of exactly that name.
  for (const auto& row : lib::command_table()) {
    EXPECT_EQ(lib::find_command(row.name), &row) << row.name;
    const std::string name(row.name);
    for (const std::string& near : {name.substr(0, name.size() - 1), name + "s", "x" + name}) {
      const auto* found = lib::find_command(near);
      if (found != nullptr) EXPECT_EQ(found->name, near);
    }
  }
  for (const char* name : {"Get_settings", "get_settings ", "get_setting", " get_settings", "GET_SETTINGS", "",
                           "plugin:app|version"}) {
    EXPECT_EQ(lib::find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, PutsSignedParametersFirst_AndTheExpectedLoginWhereTheAccountMatters) {
  std::set<std::string_view> signed_first;
  std::map<std::string_view, bool> expected_login;  // name -> optional
  for (const auto& row : lib::command_table()) {
    for (std::size_t index = 0; index < row.param_count(); ++index) {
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
  EXPECT_EQ(lib::find_command("retry_failed_history")->params[1].key, "signedParams");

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
  for (const auto& row : lib::command_table()) {
    if (row.errors == lib::ErrorForm::service_error) service.insert(row.name);
    if (row.errors == lib::ErrorForm::retry_error) retry.insert(row.name);
  }
  EXPECT_EQ(service.size(), 15u);  // two realtime, two usage, eleven personalization
  EXPECT_TRUE(service.count("get_realtime_ticket_signing_context"));
  EXPECT_FALSE(service.count("get_target_languages"));
  EXPECT_EQ(retry, (std::set<std::string_view>{"recover_local_recording", "resolve_failed_history_retry",
                                               "retry_failed_history"}));
}

}  // namespace
