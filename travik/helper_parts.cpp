#include "travik/helper_parts.h"

#include "travik/self_tests.h"

namespace travik {
namespace {

class NoFocusMonitor final : public FocusMonitor {
 public:
  void start(std::string_view, LineSink) override {}
  void stop(std::string_view) override {}
  void cancel(std::string_view) override {}
  void reset() override {}
};

class NoCorrectionTracking final : public CorrectionTracking {
 public:
  void submit_request(std::string_view, LineSink) override {}
  void cancel_current() override {}
  void mark_paste_dispatched(std::string_view) override {}
  void store_previous_clipboard(std::string_view, std::string_view) override {}
  void cancel(std::string_view) override {}
  // False tells the caller there is nothing to recover; both output strings keep whatever they
  // held.
  bool take_paste_recovery_texts(std::string_view, std::u16string&, std::u16string&) override { return false; }
  void handle_typing_activity(bool, bool) override {}
};

class NoPasteCommand final : public PasteCommand {
 public:
  std::string run(std::string_view) override { return "insert_failed"; }
};

class NoPasteRecovery final : public PasteRecovery {
 public:
  std::string copy(std::string_view) override { return "preserved"; }
};

class NoInputTargetProbe final : public InputTargetProbe {
 public:
  // An absent result differs from a result whose verdict is unknown: here no examination took
  // place.
  ProbeOutcome examine(std::uint64_t) override { return ProbeOutcome{std::nullopt, "unavailable"}; }
};

class NoTypingProbe final : public TypingProbe {
 public:
  void start(std::uint32_t) override {}
};

}  // namespace

std::string_view verdict_word(InputTargetVerdict verdict) {
  switch (verdict) {
    case InputTargetVerdict::editable:
      return "editable";
    case InputTargetVerdict::not_editable:
      return "not-editable";
    case InputTargetVerdict::unknown:
      // Leaves the switch so that unknown and values outside the enumeration share the final
      // return.
      break;
  }
  return "unknown";
}

// The initializers follow the field order of HelperParts, so a field added or moved there must be
// matched here. Each call creates new objects.
HelperParts unavailable_helper_parts() {
  return HelperParts{std::make_shared<NoFocusMonitor>(), std::make_shared<NoCorrectionTracking>(),
                     std::make_shared<NoPasteCommand>(), std::make_shared<NoPasteRecovery>(),
                     std::make_shared<NoInputTargetProbe>(),
                     std::make_shared<NoTypingProbe>()};
}

}  // namespace travik
