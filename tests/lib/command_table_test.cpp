/*
 * Pins the command table as a whole: its names, run modes, leading parameters and error forms.
 * Each test walks the rows of command_table() and compares what it gathers with lists written out
 * here, while lookups through find_command must lead back to those same rows. Adding, renaming or
 * reclassifying a command therefore usually means changing the expected counts or sets as well.
 * The tests share no state and run no command.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/commands.h"

namespace {

using namespace velmora;
using lib::RunMode;

TEST(CommandTable, HoldsTheHundredAndTenCommands_WithTheirRunModes) {
  const auto table = lib::command_table();
  EXPECT_EQ(table.size(), 110u);
  std::set<std::string_view> names;
  std::map<RunMode, int> modes;
  std::set<std::size_t> lengths;
  for (const auto& row : table) {
    // insert reports false in second for a name already present, so a duplicate is named in the
    // failure.
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    ++modes[row.mode];
    lengths.insert(row.name.size());
    EXPECT_NE(row.run, nullptr) << row.name;
  }
  // The three counts add up to the whole table: 65 + 29 + 16 = 110.
  EXPECT_EQ(modes[RunMode::sync], 65);
  EXPECT_EQ(modes[RunMode::task], 29);
  EXPECT_EQ(modes[RunMode::task_pool], 16);
  std::set<std::size_t> expected_lengths = {31, 33, 35, 37};
  // Name lengths must be exactly 11 to 28 without a gap, plus 31, 33, 35 and 37. A new name of 29
  // characters would fail here even with the counts updated.
  for (std::size_t length = 11; length <= 28; ++length) expected_lengths.insert(length);
  EXPECT_EQ(lengths, expected_lengths);
}

TEST(CommandTable, FindsOnlyWholeExactNames) {
  for (const auto& row : lib::command_table()) {
    // Addresses are compared, not contents: find_command must point into the same storage that
    // command_table() exposes, not at a copy.
    EXPECT_EQ(lib::find_command(row.name), &row) << row.name;
  }
  // Near misses of a real name: changed case, a space at either end, and a name one letter short.
  // They rule out case folding, trimming and prefix matches.
  for (const char* name : {"Get_settings", "get_settings ", "get_setting", " get_settings", "GET_SETTINGS", "",
                           "plugin:app|version"}) {
    EXPECT_EQ(lib::find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, PutsSignedParametersFirst_AndTheExpectedLoginWhereTheAccountMatters) {
  std::set<std::string_view> signed_first;
  std::map<std::string_view, bool> expected_login;  // name -> optional
  for (const auto& row : lib::command_table()) {
    for (std::size_t index = 0; index < row.param_count; ++index) {
      const auto& param = row.params[index];
      // Only position 0 counts, so a command that takes signedParams later stays out of this set.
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

  // True marks the login as optional. Eleven commands require it and three accept its absence; a
  // command missing from this map must not have the parameter at all.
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
  // Taking signedParams first does not decide the error form: get_target_languages does so, yet is
  // not among the service errors, and recover_local_recording rejects with a retry error.
  EXPECT_FALSE(service.count("get_target_languages"));
  EXPECT_EQ(retry, (std::set<std::string_view>{"recover_local_recording", "resolve_failed_history_retry",
                                               "retry_failed_history"}));
}

}  // namespace
