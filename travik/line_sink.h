#pragma once

#include <functional>
#include <string_view>

namespace travik {

// Hands one event line (without terminator) to velmora's side of the
// protocol. Every producer of event lines gets one; production ones queue the
// line for the writer thread, so calling a sink never blocks on the pipe.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace travik
