/*
 * Passes the calls that delete history or set its retention straight to not_built, without
 * touching any history here.
 */
#include "lib/history_commands.h"

namespace velmora::lib {

void delete_history_command(CommandCall& call) { not_built(call); }
void delete_history_batch_command(CommandCall& call) { not_built(call); }
void clear_history_command(CommandCall& call) { not_built(call); }
void set_history_retention_command(CommandCall& call) { not_built(call); }

}  // namespace velmora::lib
