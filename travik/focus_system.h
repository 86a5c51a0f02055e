#pragma once

// The focus monitor and classifier bound to this desktop.

#include <optional>
#include <string_view>

#include "travik/focus_classifier.h"
#include "travik/focus_monitor.h"

namespace travik {

std::optional<CrackedUrl> crack_url_with_winhttp(std::u16string_view url);
ClassifierSystem system_classifier();
FocusMonitorSystem system_focus_monitor();

}  // namespace travik
