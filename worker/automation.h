#pragma once

// Our own small interface over UI Automation: just what the focused-input
// reader asks of it. mingw-w64 ships no UI Automation client interfaces, so
// the real backend (worker/automation_com.cpp) declares the COM interfaces it
// calls, and the tests use a scripted provider of this interface.
//
// Every query answers nothing (nullopt, null) when the call failed or the
// interface is missing; the reader then treats that step as contributing
// nothing. Texts are UTF-16.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirelle {

inline constexpr std::int32_t kControlTypeButton = 50000;
inline constexpr std::int32_t kControlTypeCheckBox = 50002;
inline constexpr std::int32_t kControlTypeComboBox = 50003;
inline constexpr std::int32_t kControlTypeEdit = 50004;
inline constexpr std::int32_t kControlTypeMenuItem = 50011;
inline constexpr std::int32_t kControlTypeRadioButton = 50013;
inline constexpr std::int32_t kControlTypeText = 50020;
inline constexpr std::int32_t kControlTypeCustom = 50025;
inline constexpr std::int32_t kControlTypeDocument = 50030;
inline constexpr std::int32_t kControlTypeWindow = 50032;

// The legacy accessibility (MSAA) role and state bits of an element.
struct LegacyAccessibleState {
  std::uint32_t role = 0;
  std::uint32_t state = 0;
};
inline constexpr std::uint32_t kLegacyRoleText = 42;         // ROLE_SYSTEM_TEXT
inline constexpr std::uint32_t kLegacyStateReadOnly = 0x40;  // STATE_SYSTEM_READONLY

enum class TextEndpoint : std::int32_t { start = 0, end = 1 };

class AutomationTextRange {
 public:
  virtual ~AutomationTextRange() = default;
  // GetText with a maximum length.
  virtual std::optional<std::u16string> text(std::int32_t max_length) = 0;
  // The IsReadOnly text attribute, when it comes as a boolean.
  virtual std::optional<bool> is_read_only() = 0;
  virtual std::unique_ptr<AutomationTextRange> clone() = 0;
  // Moves this range's end to the start of other (MoveEndpointByRange).
  virtual bool move_end_to_start_of(AutomationTextRange& other) = 0;
  // MoveEndpointByRange in general: this range's endpoint to other's.
  virtual bool move_endpoint_to(TextEndpoint endpoint, AutomationTextRange& other, TextEndpoint other_endpoint) = 0;
  // MoveEndpointByUnit by characters; the count actually moved (negative
  // backwards), nullopt when the call fails.
  virtual std::optional<std::int32_t> move_endpoint_by_characters(TextEndpoint endpoint, std::int32_t count) = 0;
  // CompareEndpoints: negative, 0 or positive as this range's endpoint lies
  // before, at or after other's; nullopt when the call fails.
  virtual std::optional<std::int32_t> compare_endpoints(TextEndpoint endpoint, AutomationTextRange& other,
                                                        TextEndpoint other_endpoint) = 0;
};

class AutomationTextPattern {
 public:
  virtual ~AutomationTextPattern() = default;
  virtual std::unique_ptr<AutomationTextRange> document_range() = 0;
  // The selection's ranges; nullopt when it cannot be read.
  virtual std::optional<std::vector<std::unique_ptr<AutomationTextRange>>> selection() = 0;
};

class AutomationValuePattern {
 public:
  virtual ~AutomationValuePattern() = default;
  virtual std::optional<std::u16string> value() = 0;
  virtual std::optional<bool> is_read_only() = 0;
};

class AutomationElement {
 public:
  virtual ~AutomationElement() = default;
  virtual std::optional<bool> is_enabled() = 0;
  virtual std::optional<bool> is_password() = 0;
  virtual std::optional<std::int32_t> process_id() = 0;
  virtual std::optional<bool> is_keyboard_focusable() = 0;
  virtual std::optional<std::int32_t> control_type() = 0;
  virtual std::uint64_t native_window_handle() = 0;  // 0 when none or unreadable
  // The runtime id array; nullopt when unreadable. An element that cannot be
  // fetched from the array is nullopt in its place.
  virtual std::optional<std::vector<std::optional<std::int32_t>>> runtime_id() = 0;
  virtual std::unique_ptr<AutomationTextPattern> text_pattern() = 0;
  virtual std::unique_ptr<AutomationValuePattern> value_pattern() = 0;
  // The LegacyIAccessible pattern's role and state; nullopt when the pattern
  // is missing or either call fails.
  virtual std::optional<LegacyAccessibleState> legacy_accessible() = 0;
  // The ValueIsReadOnly property read without the provider's default value,
  // when it comes as a boolean.
  virtual std::optional<bool> value_is_read_only_property() = 0;
  virtual std::optional<std::u16string> name() = 0;
  virtual std::optional<bool> is_offscreen() = 0;
  // SetFocus; true when it succeeded.
  virtual bool set_focus() = 0;
  // FindAll over the descendants with a ControlType property condition;
  // nullopt when the condition, the search or the count fails.
  virtual std::optional<std::vector<std::unique_ptr<AutomationElement>>> find_descendants_of_type(
      std::int32_t control_type) = 0;
};

class AutomationTreeWalker {
 public:
  virtual ~AutomationTreeWalker() = default;
  virtual std::unique_ptr<AutomationElement> parent(AutomationElement& element) = 0;
};

class Automation {
 public:
  virtual ~Automation() = default;
  virtual std::unique_ptr<AutomationElement> focused_element() = 0;
  virtual std::unique_ptr<AutomationTreeWalker> control_view_walker() = 0;
  // CompareElements: whether both name the same element; nullopt when the
  // call fails.
  virtual std::optional<bool> compare_elements(AutomationElement& first, AutomationElement& second) = 0;
  // ElementFromHandle; null when the call fails.
  virtual std::unique_ptr<AutomationElement> element_from_handle(std::uint64_t window) = 0;
};

}  // namespace mirelle
