#pragma once

// The clipboard step of paste recovery: after a paste went wrong, the correct
// text may replace the clipboard only while the clipboard still holds exactly
// the text the system itself left there, so a newer copy of the user's (or of
// another program) is never replaced.

#include <string_view>

namespace mirelle {

// True when the recovery text is now on the clipboard as ordinary data of
// both text formats; false when the clipboard was left as it was (either
// text empty, the clipboard busy or changed, or not holding exactly
// `expected_text`). Raises nothing.
bool copy_recovery_text(std::wstring_view recovery_text, std::wstring_view expected_text);

}  // namespace mirelle
