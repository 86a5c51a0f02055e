#pragma once

// The helper line protocol as travik's reader takes it: the lenient Base64
// decoder and the reader's trimming. The lines themselves, with their words
// and fields, are declared once for both sides in common/helper_line.h; what
// each command does is CommandDispatcher's.

#include <string>
#include <string_view>

#include "common/helper_line.h"

namespace travik {

// Standard Base64 that never fails: white space and characters outside the
// alphabet are skipped, the first "=" ends the input, left-over bits are
// dropped. Damaged input gives damaged bytes for the receiving Part to refuse.
std::string base64_decode(std::string_view text);

// Without spaces, TABs, CRs and LFs at both ends.
std::string_view trim_whitespace(std::string_view text);

// Received text that travik would echo into an event line must hold no byte
// below 0x20: echoed, it could end the line early or add fields, forging a
// line to velmora.
using velmora::helper_line::holds_control_byte;

}  // namespace travik
