/*
 * Syncs a stream's file to disk through the POSIX fsync call.
 */
#include <unistd.h>

#include "history_export/temp_file.h"

namespace velmora::history_export {

bool sync_stream_to_disk(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

}  // namespace velmora::history_export
