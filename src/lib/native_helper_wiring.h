#pragma once

// The input helper bridge wired to the program: the registered NativeHelper
// over the Wine starter, the store and the shell. Neighbours whose modules
// are not built yet (dictation control, the recording interface, the
// correction outbox) answer with their first forms.

#include <optional>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::lib {

void register_native_helper_state(state::App& app);
// Nothing while the helper is not registered.
void stop_registered_native_helper(state::App& app);
std::optional<Result<void>> sync_registered_helper_bindings(state::App& app);

}  // namespace velmora::lib
