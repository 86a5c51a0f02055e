#pragma once

// The handle of a generation bound for correction tracking: the correction
// outbox makes it, dictation control holds it while the paste runs and hands
// it back as it came to undo the binding.

#include <string>

namespace velmora::records {

struct CorrectionBinding {
  std::string generation_id;
  std::string binding_id;
};

}  // namespace velmora::records
