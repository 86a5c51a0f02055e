#pragma once

// Readable failures for tests that compare service errors.

#include <ostream>

#include "realtime/service_error.h"

namespace velmora::realtime {

inline void PrintTo(const ServiceCommandError& error, std::ostream* out) {
  *out << serialize_service_command_error(error);
}

}  // namespace velmora::realtime
