/*
 * Declares the command bodies that take a call together with its signed request parameters. Apart
 * from the call, arguments come in by value, so a body can move them into work that outlives the
 * caller's frame.
 */
#pragma once

// The bodies of the hot-word, polish, suggestion and correction commands:
// each runs its work on the blocking pool (it waits on the network and the
// login view) and rejects with the service error object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "common/json/raw_json.h"
#include "hot_words/dictionary_records.h"
#include "personalization/correction_records.h"
#include "realtime/signing.h"
#include "records/login_state.h"

namespace velmora::app {

using SignedParams = realtime::RealtimeTicketSignedParameters;

// An absent keyword stays distinct from an empty one. Page and limit are unsigned, so a negative
// number has to be turned away before it gets here.
void list_hot_words_command(CommandCall& call, SignedParams params, std::uint64_t page, std::uint64_t limit,
                            std::optional<std::string> keyword);
void create_hot_word_command(CommandCall& call, SignedParams params, std::string word);
void create_hot_words_command(CommandCall& call, SignedParams params, std::vector<hot_words::HotWordUpload> items);
void update_hot_word_command(CommandCall& call, SignedParams params, std::string hot_word_id, std::string word);
void delete_hot_word_command(CommandCall& call, SignedParams params, std::string hot_word_id);
void batch_delete_hot_words_command(CommandCall& call, SignedParams params, std::vector<std::string> ids);
// The upload arrives as bytes already in memory with its name beside them, not as a path to open.
void import_hot_words_command(CommandCall& call, SignedParams params, std::string file_name,
                              std::vector<std::uint8_t> bytes);
void get_account_polish_config_command(CommandCall& call, SignedParams params, records::LoginState expected_login);
// The patch is carried as raw JSON, so this signature does not fix which fields it holds.
void update_account_polish_config_command(CommandCall& call, SignedParams params, records::LoginState expected_login,
                                          json::RawJson patch);
void submit_suggestion_action_command(CommandCall& call, SignedParams params, std::string correction_id,
                                      std::string action, std::vector<std::string> words);
void submit_generation_correction_command(CommandCall& call, SignedParams params,
                                          personalization::GenerationCorrectionPayload payload);

}  // namespace velmora::app
