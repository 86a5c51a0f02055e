/*
 * Passes both export calls straight to not_built; no file is written here.
 */
#include "lib/history_commands.h"

namespace velmora::lib {

void export_history_document_command(CommandCall& call) { not_built(call); }
void save_share_image_command(CommandCall& call) { not_built(call); }

}  // namespace velmora::lib
