#pragma once

#include <memory>

#include "travik/helper_parts.h"

namespace travik {

// accept_paste_recovery on the real clipboard: the recovery text goes on the
// clipboard only while the clipboard still holds exactly the user's previous
// text, so a newer copy of the user's is never replaced.
std::shared_ptr<PasteRecovery> make_clipboard_paste_recovery(std::shared_ptr<CorrectionTracking> correction);

}  // namespace travik
