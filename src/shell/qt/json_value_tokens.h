#pragma once

// A page's call arguments arrive over the web channel already parsed by Qt.
// They are read from that value as it is, into the record layer's tokens,
// rather than printed and parsed again.
//
// Numbers: Qt's parser keeps every integer within 64 signed bits as an
// integer (also an integral literal such as 3.0 or 1e3, which a page never
// sends: a page's JSON.stringify writes an integral number without a
// fraction) and anything else as a double. An integral double is what an
// integer literal beyond 64 signed bits became, so it reads as that integer
// where the unsigned range holds it and as a big integer beyond; a double
// with a fraction is a floating-point number, as in text.
//
// What text would refuse is refused here too, as the buffer's syntax error:
// nesting deeper than the record layer's limit, and texts that are no
// Unicode (a lone UTF-16 surrogate).

#include <QJsonValue>

#include "common/json/token.h"

namespace velmora::shell::qt {

json::TokenBuffer tokens_from_json_value(const QJsonValue& value);

}  // namespace velmora::shell::qt
