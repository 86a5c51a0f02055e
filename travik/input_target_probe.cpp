/*
 * Walks from the focused element up through its control-view parents until one gives a clear
 * answer on whether text can be entered. Each element is first reduced to plain facts, and a
 * separate decision turns those into editable, not editable or go up. The target window and the
 * focus are checked before the walk and again after it, so a verdict counts only if neither was
 * seen to change. The probe object runs all this under a time budget and opens UI Automation
 * inside the budgeted work.
 */
#include "travik/input_target_probe.h"

#include <atomic>
#include <utility>

#include "travik/budgeted_probe.h"

namespace travik {
namespace {

// Counts the focused element itself, so at most seven parents are examined.
constexpr int kMaxWalkedElements = 8;

// A query without an answer stays -1, so it can never pass for writable, which is 0.
std::int32_t tri_state(std::optional<bool> read_only) {
  if (!read_only) return -1;
  return *read_only ? 1 : 0;
}

bool is_command_control_type(std::int32_t type) {
  return type == mirelle::kControlTypeButton || type == mirelle::kControlTypeCheckBox ||
         type == mirelle::kControlTypeMenuItem || type == mirelle::kControlTypeRadioButton;
}

class BudgetedInputTargetProbe final : public InputTargetProbe {
 public:
  BudgetedInputTargetProbe(AutomationOpener open_automation, ProbeWindows windows)
      : open_automation_(std::move(open_automation)), windows_(std::move(windows)) {}

  ProbeOutcome examine(std::uint64_t target) override {
    // The work captures copies of the opener and the window queries, not this object, so it does
    // not depend on the probe's lifetime.
    BudgetedOutcome<InputTargetResult> outcome = run_budgeted_probe<InputTargetResult>(
        busy_, kProbeBudget, [open = open_automation_, windows = windows_, target] {
          std::unique_ptr<AutomationScope> scope = open();
          // The scope lives until the probe returns, which keeps the automation pointer valid
          // throughout. A null scope ends as "provider-unavailable".
          return probe_input_target_capability(scope ? scope->automation() : nullptr, windows, target);
        },
        thread_.starter());
    return ProbeOutcome{outcome.value, outcome.reason};
  }

 private:
  AutomationOpener open_automation_;
  ProbeWindows windows_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  ProbeThread thread_;
};

}  // namespace

// A pattern the element lacks leaves its field at -1. The empty facts returned early have
// enabled_known false, which decide_element reads as go up.
ElementEditFacts classify_edit_element(mirelle::AutomationElement& element) {
  ElementEditFacts facts;
  const std::optional<bool> enabled = element.is_enabled();
  const std::optional<std::int32_t> type = element.control_type();
  // Static text never decides: its parent does.
  if (!type || *type == mirelle::kControlTypeText) return ElementEditFacts{};
  facts.enabled_known = enabled.has_value();
  facts.enabled = enabled.value_or(false);

  std::unique_ptr<mirelle::AutomationValuePattern> value = element.value_pattern();
  if (value) facts.value_read_only = tri_state(value->is_read_only());
  std::unique_ptr<mirelle::AutomationTextPattern> text = element.text_pattern();
  if (text) {
    if (std::unique_ptr<mirelle::AutomationTextRange> document = text->document_range()) {
      facts.text_read_only = tri_state(document->is_read_only());
    }
  }
  if (std::optional<mirelle::LegacyAccessibleState> legacy = element.legacy_accessible()) {
    // The read-only bit is recorded for every role, but decide_element uses it only when the role
    // is text.
    facts.legacy_text_role = legacy->role == mirelle::kLegacyRoleText;
    facts.legacy_read_only = (legacy->state & mirelle::kLegacyStateReadOnly) != 0 ? 1 : 0;
  }
  // A button or menu item counts as a command only without a value or text pattern; with one, the
  // pattern's read-only answer decides.
  facts.command_control = !value && !text && is_command_control_type(*type);
  return facts;
}

// The order of the tests matters. A disabled element ends the walk even if its patterns are
// writable, and value_read_only 1 with text_read_only 0 gives editable. A plain container, with
// all three states at -1, goes up.
ElementDecision decide_element(const ElementEditFacts& facts) {
  if (!facts.enabled_known) return ElementDecision::go_up;
  if (!facts.enabled) return ElementDecision::not_editable;
  // Writable signals first: an element that is writable one way wins over a
  // read-only answer from another pattern.
  if (facts.value_read_only == 0 || facts.text_read_only == 0) return ElementDecision::editable;
  if (facts.legacy_text_role && facts.legacy_read_only == 0) return ElementDecision::editable;
  if (facts.value_read_only == 1 || facts.text_read_only == 1 ||
      (facts.legacy_text_role && facts.legacy_read_only == 1) || facts.command_control) {
    return ElementDecision::not_editable;
  }
  return ElementDecision::go_up;
}

InputTargetResult probe_input_target_capability(mirelle::Automation* automation, const ProbeWindows& windows,
                                                std::uint64_t target) {
  if (automation == nullptr) return {InputTargetVerdict::unknown, "provider-unavailable"};
  if (target == 0 || !windows.is_window(target) || windows.foreground_window() != target) {
    return {InputTargetVerdict::unknown, "target-changed"};
  }
  std::unique_ptr<mirelle::AutomationElement> start = automation->focused_element();
  if (!start) return {InputTargetVerdict::unknown, "focus-unavailable"};

  InputTargetVerdict verdict = InputTargetVerdict::unknown;
  std::unique_ptr<mirelle::AutomationTreeWalker> walker = automation->control_view_walker();
  std::unique_ptr<mirelle::AutomationElement> parent_holder;
  mirelle::AutomationElement* element = start.get();
  // The walk ends at the first firm decision, when there is no parent, or at the limit; in the
  // last two cases the verdict stays unknown.
  for (int examined = 0; examined < kMaxWalkedElements && element != nullptr; ++examined) {
    const ElementDecision decision = decide_element(classify_edit_element(*element));
    if (decision != ElementDecision::go_up) {
      verdict = decision == ElementDecision::editable ? InputTargetVerdict::editable : InputTargetVerdict::not_editable;
      break;
    }
    // On the eighth element, examined is 7, so the loop stops before fetching a parent it would
    // not examine.
    if (!walker || examined + 1 == kMaxWalkedElements) break;
    // The parent is fetched before the assignment releases the old holder, so the element passed
    // in is still alive. The start element is held separately because the focus check below needs
    // it.
    parent_holder = walker->parent(*element);
    element = parent_holder.get();
  }

  // The answer is about the field that had the focus when the probe began;
  // if the user moved on meanwhile it says nothing about the target.
  if (windows.foreground_window() != target) return {InputTargetVerdict::unknown, "target-changed"};
  std::unique_ptr<mirelle::AutomationElement> now_focused = automation->focused_element();
  if (!now_focused) return {InputTargetVerdict::unknown, "target-changed"};
  // A comparison that gives no answer is treated like a changed focus.
  const std::optional<bool> same = automation->compare_elements(*start, *now_focused);
  if (!same || !*same) return {InputTargetVerdict::unknown, "target-changed"};

  if (verdict == InputTargetVerdict::unknown) return {verdict, "capability-unavailable"};
  return {verdict, "uia-capability"};
}

std::shared_ptr<InputTargetProbe> make_input_target_probe(AutomationOpener open_automation, ProbeWindows windows) {
  return std::make_shared<BudgetedInputTargetProbe>(std::move(open_automation), std::move(windows));
}

}  // namespace travik
