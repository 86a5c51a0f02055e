#include "mirelle/worker_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::mirelle {
namespace {

using K = PasteDeliveryKind;

TEST(WorkerLines, OutcomeMapping) {
  struct Case {
    const char* line;
    PasteDelivery expected;
  };
  const Case cases[] = {
      {R"({"protocol":5,"event":"complete","status":"target_changed","sent":0})", PasteDelivery::not_dispatched("target_changed")},
      {R"({"protocol":5,"event":"complete","sent":0})", PasteDelivery::not_dispatched("unknown")},
      {R"({"protocol":5,"event":"complete","status":"x","sent":0,"unreleasedPasteKeys":1})", {}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":true,"targetRead":false})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":false})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":true,"targetRead":true})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":"true"})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"inserted","sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v","targetInserted":true})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"inserted","sent":4})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"partial_dispatch","sent":2})", {}},
      {R"({"protocol":5,"event":"complete","status":"unverified","sent":4})", {K::unverified, ""}},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":6})", {}},
      {R"({"protocol":5,"sent":4,"pasteShortcut":"ctrl_v"})", {}},
      {R"({"protocol":5,"sent":-4,"status":"read","read":true})", {}},
      {R"({"protocol":5,"sent":4.0,"status":"read","read":true})", {}},
      {R"({"protocol":5,"status":"read","sent":null})", {}},
      {R"({"protocol":4,"event":"complete","status":"x","sent":0})", {}},
      {R"({"protocol":5.0,"event":"complete","status":"x","sent":0})", {}},
      {R"({"protocol":5,"event":"timeout","status":"cleanup_pending","sent":null})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_clipboard_worker_outcome(c.line), c.expected);
  }
}

TEST(WorkerLines, DispatchPredicates) {
  EXPECT_TRUE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4})"));
  EXPECT_TRUE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4,"unreleasedPasteKeys":0})"));
  EXPECT_FALSE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4,"unreleasedPasteKeys":null})"));
  EXPECT_FALSE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_v"})"));
  EXPECT_TRUE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":4})"));
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"read","sent":4})"));
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":3})"));
}

struct Recorded {
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> relayed;
};

WorkerLineContext context_for(Recorded& r, std::optional<std::string> generation_id, std::shared_ptr<LineChannel> channel) {
  WorkerLineContext context;
  context.generation_id = std::move(generation_id);
  context.trace_id = "t1";
  context.channel = std::move(channel);
  context.emit_app_notice_text = [&r](const std::string& text) { r.notices.push_back(text); };
  context.send_previous_clipboard = [&r](const std::string& id, const std::string& hex) -> Result<void> {
    r.relayed.emplace_back(id, hex);
    return {};
  };
  return context;
}

TEST(WorkerLines, ClipboardContextIsRelayedWhenValidAndNeverForwarded) {
  const std::string hex_80000(80'000, 'a');
  struct Case {
    std::string line;
    bool with_generation;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"00410062"})", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":""})", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"0041"})", false, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"00A1"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"004"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":")" + hex_80000 + "\"}", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":")" + hex_80000 + "0000\"}", true, false},
      {R"({"protocol":4,"event":"clipboard_context","textUtf16Hex":"0041"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":41})", true, false},
      {R"(garbage "clipboard_context" 0041)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    Recorded r;
    auto channel = std::make_shared<LineChannel>();
    handle_clipboard_worker_line(context_for(r, c.with_generation ? std::optional<std::string>("g1") : std::nullopt, channel),
                                 c.line);
    EXPECT_EQ(r.relayed.size(), c.relayed ? 1u : 0u);
    channel->close();
    EXPECT_FALSE(channel->receive().has_value());
  }
}

TEST(WorkerLines, RelayAcceptsEitherCaseButOnlyHex) {
  Recorded r;
  auto channel = std::make_shared<LineChannel>();
  auto context = context_for(r, "g1", channel);
  EXPECT_TRUE(relay_previous_clipboard(context, "g1", "00AB").has_value());
  auto refused = relay_previous_clipboard(context, "g1", "00AG");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid clipboard context");
  EXPECT_FALSE(relay_previous_clipboard(context, "g1", std::string(80'001, 'a')).has_value());
}

TEST(WorkerLines, RestoreNoticesAndForwarding) {
  Recorded r;
  auto channel = std::make_shared<LineChannel>();
  auto context = context_for(r, std::nullopt, channel);
  handle_clipboard_worker_line(context, R"({"protocol":5,"event":"complete","status":"x","sent":0,"restoreReason":"restore_failed"})");
  handle_clipboard_worker_line(context, R"({"protocol":4,"event":"diagnostic","restoreReason":"owner_exited_before_restore"})");
  handle_clipboard_worker_line(context, R"({"restoreReason":"other"})");
  handle_clipboard_worker_line(context, "not json");
  EXPECT_EQ(r.notices, (std::vector<std::string>{"恢复原剪贴板失败，请检查剪贴板内容。",
                                                 "粘贴进程异常结束，原剪贴板恢复状态未确认，请检查剪贴板内容。"}));
  channel->close();
  int forwarded = 0;
  while (channel->receive().has_value()) ++forwarded;
  EXPECT_EQ(forwarded, 4);
}

}  // namespace
}  // namespace velmora::mirelle
