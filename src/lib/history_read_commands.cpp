/*
 * Passes the calls that look up, list or measure local history straight to not_built; each handler
 * keeps its own entry point but reads neither arguments nor history here.
 */
#include "lib/history_commands.h"

namespace velmora::lib {

void get_history_item_command(CommandCall& call) { not_built(call); }
void has_local_history_command(CommandCall& call) { not_built(call); }
void list_history_command(CommandCall& call) { not_built(call); }
void list_history_page_command(CommandCall& call) { not_built(call); }
void list_history_ids_command(CommandCall& call) { not_built(call); }
void get_local_history_usage_command(CommandCall& call) { not_built(call); }
void get_local_history_characters_command(CommandCall& call) { not_built(call); }

}  // namespace velmora::lib
