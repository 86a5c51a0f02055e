// Values from the service or the page inside a log message: nothing in them
// may start a line of its own, and what is not a control stays as it is.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/log.h"

namespace velmora::core {
namespace {

TEST(LogValue, WritesLineBreaksAndControlsAsEscapes_KeepsTabAndText) {
  struct Case {
    const char* name;
    std::string value;
    std::string_view logged;
  };
  const Case cases[] = {
      {"plain", "sess-1", "sess-1"},
      {"empty", "", ""},
      {"a forged line", "sess-1\r\n[2026-01-01 00:00:00][velmora_lib][INFO] forged",
       "sess-1\\r\\n[2026-01-01 00:00:00][velmora_lib][INFO] forged"},
      {"a lone line feed", "a\nb", "a\\nb"},
      {"tab kept", "a\tb", "a\tb"},
      {"other C0 controls", std::string("\x00\x01\x1b\x1f", 4), "\\u0000\\u0001\\u001b\\u001f"},
      {"delete", "a\x7f", "a\\u007f"},
      {"next line and another C1 control", "a\xc2\x85" "b\xc2\x9f", "a\\u0085b\\u009f"},
      {"text around C1 stays", "\xc2\xa0\xc3\xa9 你好", "\xc2\xa0\xc3\xa9 你好"},
      {"a backslash is text", "a\\nb", "a\\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_value(c.value), c.logged);
  }
}

}  // namespace
}  // namespace velmora::core
