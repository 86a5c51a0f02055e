#pragma once

// A scripted UI Automation provider for the reader's tests: a chain of
// elements (focused element first, then its control-view parents) whose
// properties and patterns a test sets field by field. A missing value
// (nullopt) answers as a failed call does. Beyond the chain: a hook run
// before every focused-element call (latency, or blocking until a test
// releases it) and a focus move after the k-th such call.
//
// Thread: the probes call it from their own threads; the test changes the
// chain only while no probe runs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/automation.h"

namespace mirelle::testing {

struct ScriptedTextPattern {
  std::optional<std::u16string> document;  // nullopt: GetText fails
  bool has_document_range = true;
  std::optional<bool> read_only;
  // Each selected range as (start, length) into the document.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> selection =
      std::vector<std::pair<std::size_t, std::size_t>>{};
};

struct ScriptedValuePattern {
  std::optional<std::u16string> value;
  std::optional<bool> read_only;
};

struct ScriptedElement {
  std::optional<bool> enabled = true;
  std::optional<bool> password = false;
  std::optional<std::int32_t> process_id = 4242;
  std::optional<bool> keyboard_focusable = true;
  std::optional<std::int32_t> control_type = kControlTypeEdit;
  std::uint64_t native_window = 0;
  std::optional<std::vector<std::optional<std::int32_t>>> runtime_id =
      std::vector<std::optional<std::int32_t>>{42, 7};
  std::optional<ScriptedTextPattern> text;
  std::optional<ScriptedValuePattern> value;
  std::optional<LegacyAccessibleState> legacy;
  std::optional<bool> value_is_read_only_property;
  std::optional<std::u16string> name = std::u16string();
  std::optional<bool> offscreen = false;
  bool set_focus_succeeds = true;
  // The window element's Edit descendants, for element_from_handle's searches.
  std::optional<std::vector<ScriptedElement>> edit_descendants;
};

class ScriptedRange final : public AutomationTextRange {
 public:
  ScriptedRange(const ScriptedTextPattern* pattern, std::size_t start, std::size_t end)
      : pattern_(pattern), start_(start), end_(end) {}
  std::optional<std::u16string> text(std::int32_t max_length) override {
    if (!pattern_->document) return std::nullopt;
    std::u16string part = pattern_->document->substr(start_, end_ - start_);
    if (max_length >= 0 && part.size() > static_cast<std::size_t>(max_length)) part.resize(max_length);
    return part;
  }
  std::optional<bool> is_read_only() override { return pattern_->read_only; }
  std::unique_ptr<AutomationTextRange> clone() override {
    return std::make_unique<ScriptedRange>(pattern_, start_, end_);
  }
  bool move_end_to_start_of(AutomationTextRange& other) override {
    end_ = static_cast<ScriptedRange&>(other).start_;
    if (end_ < start_) start_ = end_;
    return true;
  }
  bool move_endpoint_to(TextEndpoint endpoint, AutomationTextRange& other, TextEndpoint other_endpoint) override {
    set(endpoint, static_cast<ScriptedRange&>(other).at(other_endpoint));
    return true;
  }
  std::optional<std::int32_t> move_endpoint_by_characters(TextEndpoint endpoint, std::int32_t count) override {
    const std::int64_t size = pattern_->document ? static_cast<std::int64_t>(pattern_->document->size()) : 0;
    const std::int64_t from = static_cast<std::int64_t>(at(endpoint));
    const std::int64_t to = std::clamp<std::int64_t>(from + count, 0, size);
    set(endpoint, static_cast<std::size_t>(to));
    return static_cast<std::int32_t>(to - from);
  }
  std::optional<std::int32_t> compare_endpoints(TextEndpoint endpoint, AutomationTextRange& other,
                                                TextEndpoint other_endpoint) override {
    const std::size_t mine = at(endpoint), theirs = static_cast<ScriptedRange&>(other).at(other_endpoint);
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
  }
  std::size_t at(TextEndpoint endpoint) const { return endpoint == TextEndpoint::start ? start_ : end_; }

 private:
  // As UI Automation does: an endpoint moved past the other drags it along.
  void set(TextEndpoint endpoint, std::size_t position) {
    if (endpoint == TextEndpoint::start) {
      start_ = position;
      if (end_ < start_) end_ = start_;
    } else {
      end_ = position;
      if (start_ > end_) start_ = end_;
    }
  }

  const ScriptedTextPattern* pattern_;
  std::size_t start_, end_;
};

class ScriptedText final : public AutomationTextPattern {
 public:
  explicit ScriptedText(const ScriptedTextPattern* pattern) : pattern_(pattern) {}
  std::unique_ptr<AutomationTextRange> document_range() override {
    if (!pattern_->has_document_range) return nullptr;
    const std::size_t size = pattern_->document ? pattern_->document->size() : 0;
    return std::make_unique<ScriptedRange>(pattern_, 0, size);
  }
  std::optional<std::vector<std::unique_ptr<AutomationTextRange>>> selection() override {
    if (!pattern_->selection) return std::nullopt;
    std::vector<std::unique_ptr<AutomationTextRange>> ranges;
    for (auto [start, length] : *pattern_->selection) {
      ranges.push_back(std::make_unique<ScriptedRange>(pattern_, start, start + length));
    }
    return ranges;
  }

 private:
  const ScriptedTextPattern* pattern_;
};

class ScriptedValue final : public AutomationValuePattern {
 public:
  explicit ScriptedValue(const ScriptedValuePattern* pattern) : pattern_(pattern) {}
  std::optional<std::u16string> value() override { return pattern_->value; }
  std::optional<bool> is_read_only() override { return pattern_->read_only; }

 private:
  const ScriptedValuePattern* pattern_;
};

class ScriptedElementView final : public AutomationElement {
 public:
  // focus_epoch tells apart the element focused before and after a scripted
  // focus move, which CompareElements reports as different.
  ScriptedElementView(const ScriptedElement* element, std::size_t depth, std::size_t focus_epoch = 0)
      : element_(element), depth_(depth), focus_epoch_(focus_epoch) {}
  std::size_t depth() const { return depth_; }
  std::size_t focus_epoch() const { return focus_epoch_; }
  std::optional<bool> is_enabled() override { return element_->enabled; }
  std::optional<bool> is_password() override { return element_->password; }
  std::optional<std::int32_t> process_id() override { return element_->process_id; }
  std::optional<bool> is_keyboard_focusable() override { return element_->keyboard_focusable; }
  std::optional<std::int32_t> control_type() override { return element_->control_type; }
  std::uint64_t native_window_handle() override { return element_->native_window; }
  std::optional<std::vector<std::optional<std::int32_t>>> runtime_id() override {
    return element_->runtime_id;
  }
  std::unique_ptr<AutomationTextPattern> text_pattern() override {
    return element_->text ? std::make_unique<ScriptedText>(&*element_->text) : nullptr;
  }
  std::unique_ptr<AutomationValuePattern> value_pattern() override {
    return element_->value ? std::make_unique<ScriptedValue>(&*element_->value) : nullptr;
  }
  std::optional<LegacyAccessibleState> legacy_accessible() override { return element_->legacy; }
  std::optional<bool> value_is_read_only_property() override { return element_->value_is_read_only_property; }
  std::optional<std::u16string> name() override { return element_->name; }
  std::optional<bool> is_offscreen() override { return element_->offscreen; }
  bool set_focus() override {
    ++set_focus_calls;
    return element_->set_focus_succeeds;
  }
  std::optional<std::vector<std::unique_ptr<AutomationElement>>> find_descendants_of_type(std::int32_t) override {
    if (!element_->edit_descendants) return std::nullopt;
    std::vector<std::unique_ptr<AutomationElement>> found;
    for (const ScriptedElement& descendant : *element_->edit_descendants) {
      found.push_back(std::make_unique<ScriptedElementView>(&descendant, 0));
    }
    return found;
  }
  // Every view's SetFocus calls, for tests of focus restoring.
  inline static std::atomic<int> set_focus_calls{0};

 private:
  const ScriptedElement* element_;
  std::size_t depth_;
  std::size_t focus_epoch_;
};

// chain[0] is the focused element; chain[i + 1] is chain[i]'s parent.
class ScriptedAutomation final : public Automation {
 public:
  std::vector<ScriptedElement> chain;
  bool has_walker = true;
  bool compare_fails = false;
  // Runs at the start of every focused_element call, on the caller's thread.
  std::function<void()> before_focused_element;
  // From call number focus_moves_after + 1 on, the focus is on another element.
  std::size_t focus_moves_after = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> focused_element_calls{0};
  // What element_from_handle answers (null: the call fails).
  std::optional<ScriptedElement> window_element;

  std::unique_ptr<AutomationElement> focused_element() override {
    if (before_focused_element) before_focused_element();
    const std::size_t call = ++focused_element_calls;
    if (chain.empty()) return nullptr;
    return std::make_unique<ScriptedElementView>(&chain[0], 0, call > focus_moves_after ? 1 : 0);
  }
  std::unique_ptr<AutomationElement> element_from_handle(std::uint64_t) override {
    if (!window_element) return nullptr;
    return std::make_unique<ScriptedElementView>(&*window_element, 0);
  }
  std::optional<bool> compare_elements(AutomationElement& first, AutomationElement& second) override {
    if (compare_fails) return std::nullopt;
    auto& one = static_cast<ScriptedElementView&>(first);
    auto& other = static_cast<ScriptedElementView&>(second);
    return one.depth() == other.depth() && one.focus_epoch() == other.focus_epoch();
  }
  std::unique_ptr<AutomationTreeWalker> control_view_walker() override {
    if (!has_walker) return nullptr;
    class Walker final : public AutomationTreeWalker {
     public:
      explicit Walker(ScriptedAutomation* owner) : owner_(owner) {}
      std::unique_ptr<AutomationElement> parent(AutomationElement& element) override {
        const std::size_t next = static_cast<ScriptedElementView&>(element).depth() + 1;
        if (next >= owner_->chain.size()) return nullptr;
        return std::make_unique<ScriptedElementView>(&owner_->chain[next], next);
      }

     private:
      ScriptedAutomation* owner_;
    };
    return std::make_unique<Walker>(this);
  }
};

// A writable text box holding text with the caret at caret (Text pattern
// only; add a Value pattern where a case needs one).
inline ScriptedElement text_box(std::u16string text, std::size_t caret, std::size_t selection = 0) {
  ScriptedElement element;
  ScriptedTextPattern pattern;
  pattern.document = std::move(text);
  pattern.read_only = false;
  pattern.selection = std::vector<std::pair<std::size_t, std::size_t>>{{caret, selection}};
  element.text = std::move(pattern);
  return element;
}

}  // namespace mirelle::testing
