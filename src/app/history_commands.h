/*
 * Declares the bodies behind the local history's requests: reading records, deleting them, setting
 * how long they are kept, and exporting them. Each answers through its CommandCall. The filtered
 * reads, the batch deletion and the export hand their work to the blocking pool, so their
 * arguments come by value and are moved into the task.
 */
#pragma once

// The bodies of the local history's commands; their rows, with the argument
// types, are in the command table (commands.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history_export/export_texts.h"
#include "history_export/share_image.h"
#include "history_store/history_query_json.h"
#include "app/commands.h"
#include "records/login_state.h"

namespace velmora::app {

// Reading (history_read_commands.cpp).
void get_history_item_command(CommandCall& call, const std::string& id, const records::LoginState& expected_login);
void has_local_history_command(CommandCall& call);
// Takes no login: it answers whatever list the store holds at the time of the call.
void list_history_command(CommandCall& call);
void list_history_page_command(CommandCall& call, history_store::HistoryQuery query, records::LoginState expected_login);
void list_history_ids_command(CommandCall& call, history_store::HistoryQuery query, records::LoginState expected_login);
void get_local_history_usage_command(CommandCall& call, std::string mode, records::LoginState expected_login);
void get_local_history_characters_command(CommandCall& call, std::int64_t start_ms, std::int64_t end_ms,
                                          records::LoginState expected_login);

// Deletion and retention (history_delete_commands.cpp).
void delete_history_command(CommandCall& call, const std::string& id,
                            const std::optional<records::LoginState>& expected_login);
void delete_history_batch_command(CommandCall& call, std::vector<std::string> ids, records::LoginState expected_login);
// Without an expected login the account test is skipped and the current account's records go.
void clear_history_command(CommandCall& call, const std::optional<records::LoginState>& expected_login);
// The cleanup that follows may fail without failing the command, since the policy is stored by
// then.
void set_history_retention_command(CommandCall& call, bool keep_history, std::optional<std::uint16_t> retention_days,
                                   const records::LoginState& expected_login);

// Export and the share image (history_export_command.cpp).
void export_history_document_command(CommandCall& call, std::vector<std::string> ids, records::LoginState expected_login,
                                     history_export::ExportLanguage language);
// Answers a JSON string on success, or null when the save ended without an error and without a
// result.
void save_share_image_command(CommandCall& call, const history_export::SaveShareImageInput& input);

}  // namespace velmora::app
