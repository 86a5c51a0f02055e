#include <io.h>

#include "history_export/temp_file.h"

namespace velmora::history_export {

// _commit is FlushFileBuffers on the stream's handle.
bool sync_stream_to_disk(std::FILE* file) { return ::_commit(::_fileno(file)) == 0; }

}  // namespace velmora::history_export
