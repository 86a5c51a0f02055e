#pragma once

// The bodies of the local history's commands; their rows, with the argument
// reading, are in the command table (commands.cpp).

#include "app/commands.h"

namespace velmora::lib {

// Reading (history_read_commands.cpp).
void get_history_item_command(CommandCall& call);
void has_local_history_command(CommandCall& call);
void list_history_command(CommandCall& call);
void list_history_page_command(CommandCall& call);
void list_history_ids_command(CommandCall& call);
void get_local_history_usage_command(CommandCall& call);
void get_local_history_characters_command(CommandCall& call);

// Deletion and retention (history_delete_commands.cpp).
void delete_history_command(CommandCall& call);
void delete_history_batch_command(CommandCall& call);
void clear_history_command(CommandCall& call);
void set_history_retention_command(CommandCall& call);

// Export and the share image (history_export_command.cpp).
void export_history_document_command(CommandCall& call);
void save_share_image_command(CommandCall& call);

}  // namespace velmora::lib
