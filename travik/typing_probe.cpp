/*
 * Decides whether the window last typed in has a focused field that accepts text, and reports the
 * verdict as a status line and, when positive, a thread message. A detached loop sleeps, then runs
 * one cycle, which empties the shared candidate slot and hands the UI Automation work to a
 * budgeted probe. The probe walks from the focused element towards the window, looking for a
 * writable field and for anything that rules it out. Focus and foreground window are checked again
 * after the slow steps, since the user may have moved on meanwhile.
 */
#include "travik/typing_probe.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "travik/budgeted_probe.h"

namespace travik {
namespace {

// Bounds the cross-process calls of one walk, the focused element included. Reaching the bound
// does not block by itself: a writable field already seen still counts.
constexpr int kMaxWalkedElements = 8;
constexpr std::chrono::milliseconds kCycle{250};

bool has_edit_state(std::optional<std::int32_t> type) {
  return type && (*type == mirelle::kControlTypeEdit || *type == mirelle::kControlTypeCustom ||
                  *type == mirelle::kControlTypeDocument);
}

// true read-only, false writable, nullopt no edit state.
std::optional<bool> edit_read_only(mirelle::AutomationElement& element, std::optional<std::int32_t> type) {
  // The value property is asked first and the text pattern serves as fallback for elements without
  // it. An answer of nullopt neither blocks the walk nor counts as writable.
  if (!has_edit_state(type)) return std::nullopt;
  if (std::optional<bool> read_only = element.value_is_read_only_property()) return read_only;
  std::unique_ptr<mirelle::AutomationTextPattern> text = element.text_pattern();
  if (!text) return std::nullopt;
  std::unique_ptr<mirelle::AutomationTextRange> document = text->document_range();
  if (!document) return std::nullopt;
  return document->is_read_only();
}

class TypingProbeThread final : public TypingProbe {
 public:
  TypingProbeThread(std::atomic<std::uint64_t>& slot, TypingProbeSystem system)
      : slot_(slot), system_(std::move(system)) {}

  void start(std::uint32_t main_thread_id) override {
    // The lambda captures the slot's address and a copy of the system, not this object, so the
    // thread keeps working after the TypingProbeThread is destroyed. The slot itself is not copied
    // and must stay alive.
    std::atomic<std::uint64_t>* slot = &slot_;
    // The thread owns a copy of the system: it outlives every caller.
    std::thread([slot, system = system_, main_thread_id] {
      // The flag and the probe thread are created once, outside the loop, so they carry over from
      // cycle to cycle.
      auto busy = std::make_shared<std::atomic<bool>>(false);
      ProbeThread probe_thread;
      const DetachedStarter start = probe_thread.starter();
      for (;;) {
        std::this_thread::sleep_for(kCycle);
        run_typing_probe_cycle(*slot, system, busy, main_thread_id, start);
      }
    }).detach();
  }

 private:
  std::atomic<std::uint64_t>& slot_;
  TypingProbeSystem system_;
};

}  // namespace

bool probe_typing_eligibility(mirelle::Automation* automation, const ProbeWindows& windows, std::uint64_t window) {
  if (automation == nullptr) return false;
  std::unique_ptr<mirelle::AutomationElement> start = automation->focused_element();
  std::unique_ptr<mirelle::AutomationTreeWalker> walker = automation->control_view_walker();
  if (!start || !walker) return false;

  bool blocked = false;
  bool writable_seen = false;
  // Owns the current ancestor while element points at it. The focused element stays in start,
  // because it is needed for the comparison after the walk.
  std::unique_ptr<mirelle::AutomationElement> parent_holder;
  mirelle::AutomationElement* element = start.get();
  for (int examined = 0; examined < kMaxWalkedElements && element != nullptr; ++examined) {
    const std::optional<bool> password = element->is_password();
    const std::optional<bool> enabled = element->is_enabled();
    const std::optional<std::int32_t> type = element->control_type();
    const std::optional<bool> read_only = edit_read_only(*element, type);
    // An unknown answer blocks just like a bad one: a field that will not say whether it is a
    // password field gets no hint.
    if (!password || *password || !enabled || !*enabled) blocked = true;
    // Only a read-only field met before any writable one blocks. A writable edit inside a
    // read-only document stays eligible, since writable_seen is already true when the document is
    // reached.
    if (!writable_seen && read_only == true) {
      blocked = true;
      break;
    }
    if (read_only == false) writable_seen = true;
    // Walking on above a writable field: a password or disabled container up
    // to the window still makes it no place to hint at.
    if (blocked || type == mirelle::kControlTypeWindow || examined + 1 == kMaxWalkedElements) break;
    // The parent is fetched before the assignment releases the old holder, so element is still
    // valid during the call.
    parent_holder = walker->parent(*element);
    element = parent_holder.get();
  }

  // Comparing with true also refuses an unknown comparison result, so the verdict holds for the
  // element the walk began at or not at all.
  std::unique_ptr<mirelle::AutomationElement> now_focused = automation->focused_element();
  const bool same_focus = now_focused && automation->compare_elements(*start, *now_focused) == true;
  return writable_seen && !blocked && same_focus && windows.foreground_window() == window;
}

void run_typing_probe_cycle(std::atomic<std::uint64_t>& candidate_slot, const TypingProbeSystem& system,
                            const std::shared_ptr<std::atomic<bool>>& busy, std::uint32_t main_thread_id,
                            const DetachedStarter& start) {
  // Taking the value and leaving 0 means one typing mark is probed at most once. A window stored
  // during the probe stays in the slot for the next cycle.
  const std::uint64_t window = candidate_slot.exchange(0);
  if (window == 0 || system.windows.foreground_window() != window) return;
  // The body captures copies rather than references, so it does not depend on this call's locals.
  // The scope is opened inside the body and lives until the eligibility check returns.
  BudgetedOutcome<bool> outcome = run_budgeted_probe<bool>(
      busy, kProbeBudget, [open = system.open_automation, windows = system.windows, window] {
        std::unique_ptr<AutomationScope> scope = open();
        return probe_typing_eligibility(scope ? scope->automation() : nullptr, windows, window);
      },
      start);
  std::string status = "typing_probe:status=";
  // No value means there is no verdict, which differs from a verdict of false: the first reports
  // the outcome's reason, the second "ineligible".
  if (!outcome.value) {
    status += outcome.reason;
  } else {
    status += *outcome.value ? "editable" : "ineligible";
  }
  system.write_status(status);
  if (outcome.value == true && system.windows.foreground_window() == window) {
    system.post_typing_activity(main_thread_id, window);
  }
}

std::shared_ptr<TypingProbe> make_typing_probe(std::atomic<std::uint64_t>& candidate_slot, TypingProbeSystem system) {
  return std::make_shared<TypingProbeThread>(candidate_slot, std::move(system));
}

}  // namespace travik
