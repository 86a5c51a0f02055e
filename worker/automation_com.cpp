#include "worker/automation_com.h"

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/win32_support.h"
#include "worker/window_message_automation.h"

// --- COM declarations (vtable order as documented for UIAutomationClient) ---
// Slots the reader never calls are declared as placeholders so that the
// slots it does call sit at their documented positions. Not in an anonymous
// namespace: with internal linkage and no implementation in this file, GCC
// would conclude that no such object can exist and drop the calls.
namespace mirelle::uia_com {

// Only passed on: its own methods are never called.
struct IUIAutomationCondition : IUnknown {};
struct IUIAutomationElement;
struct IUIAutomationElementArray;
struct IUIAutomationTextRange;
struct IUIAutomationTextRangeArray;
struct IUIAutomationTreeWalker;

#define VELMORA_UNUSED_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

struct IUIAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* first, IUIAutomationElement* second,
                                                    BOOL* same) = 0;
  VELMORA_UNUSED_SLOT(compare_runtime_ids);
  VELMORA_UNUSED_SLOT(get_root_element);
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(void* window, IUIAutomationElement** element) = 0;
  VELMORA_UNUSED_SLOT(element_from_point);
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
  VELMORA_UNUSED_SLOT(get_root_element_build_cache);
  VELMORA_UNUSED_SLOT(element_from_handle_build_cache);
  VELMORA_UNUSED_SLOT(element_from_point_build_cache);
  VELMORA_UNUSED_SLOT(get_focused_element_build_cache);
  VELMORA_UNUSED_SLOT(create_tree_walker);
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker** walker) = 0;
  VELMORA_UNUSED_SLOT(get_content_view_walker);
  VELMORA_UNUSED_SLOT(get_raw_view_walker);
  VELMORA_UNUSED_SLOT(get_raw_view_condition);
  VELMORA_UNUSED_SLOT(get_control_view_condition);
  VELMORA_UNUSED_SLOT(get_content_view_condition);
  VELMORA_UNUSED_SLOT(create_cache_request);
  VELMORA_UNUSED_SLOT(create_true_condition);
  VELMORA_UNUSED_SLOT(create_false_condition);
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int property_id, VARIANT value,
                                                            IUIAutomationCondition** condition) = 0;
};

struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  VELMORA_UNUSED_SLOT(find_first);
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  VELMORA_UNUSED_SLOT(find_first_build_cache);
  VELMORA_UNUSED_SLOT(find_all_build_cache);
  VELMORA_UNUSED_SLOT(build_updated_cache);
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int property_id, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int property_id, BOOL ignore_default,
                                                              VARIANT* value) = 0;
  VELMORA_UNUSED_SLOT(get_cached_property_value);
  VELMORA_UNUSED_SLOT(get_cached_property_value_ex);
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern_id, REFIID riid, void** pattern) = 0;
};

struct IUIAutomationTreeWalker : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParentElement(IUIAutomationElement* element,
                                                     IUIAutomationElement** parent) = 0;
};

struct IUIAutomationTextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** clone) = 0;
  VELMORA_UNUSED_SLOT(compare);
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(int source_endpoint, IUIAutomationTextRange* range,
                                                     int target_endpoint, int* comparison) = 0;
  VELMORA_UNUSED_SLOT(expand_to_enclosing_unit);
  VELMORA_UNUSED_SLOT(find_attribute);
  VELMORA_UNUSED_SLOT(find_text);
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attribute_id, VARIANT* value) = 0;
  VELMORA_UNUSED_SLOT(get_bounding_rectangles);
  VELMORA_UNUSED_SLOT(get_enclosing_element);
  virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
  VELMORA_UNUSED_SLOT(move);
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(int endpoint, int unit, int count, int* moved) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(int source_endpoint, IUIAutomationTextRange* range,
                                                        int target_endpoint) = 0;
};

struct IUIAutomationTextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** element) = 0;
};

struct IUIAutomationTextPattern : IUnknown {
  VELMORA_UNUSED_SLOT(range_from_point);
  VELMORA_UNUSED_SLOT(range_from_child);
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
  VELMORA_UNUSED_SLOT(get_visible_ranges);
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
};

struct IUIAutomationValuePattern : IUnknown {
  VELMORA_UNUSED_SLOT(set_value);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
};

struct IUIAutomationLegacyIAccessiblePattern : IUnknown {
  VELMORA_UNUSED_SLOT(select);
  VELMORA_UNUSED_SLOT(do_default_action);
  VELMORA_UNUSED_SLOT(set_value);
  VELMORA_UNUSED_SLOT(get_current_child_id);
  VELMORA_UNUSED_SLOT(get_current_name);
  VELMORA_UNUSED_SLOT(get_current_value);
  VELMORA_UNUSED_SLOT(get_current_description);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentRole(DWORD* role) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentState(DWORD* state) = 0;
};

#undef VELMORA_UNUSED_SLOT

}  // namespace mirelle::uia_com

namespace mirelle {
namespace {

using uia_com::IUIAutomation;
using uia_com::IUIAutomationCondition;
using uia_com::IUIAutomationElement;
using uia_com::IUIAutomationElementArray;
using uia_com::IUIAutomationLegacyIAccessiblePattern;
using uia_com::IUIAutomationTextPattern;
using uia_com::IUIAutomationTextRange;
using uia_com::IUIAutomationTextRangeArray;
using uia_com::IUIAutomationTreeWalker;
using uia_com::IUIAutomationValuePattern;

constexpr CLSID kClsidCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr IID kIidIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
constexpr IID kIidTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};
constexpr IID kIidValuePattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
constexpr IID kIidLegacyPattern = {0x828055ad, 0x355b, 0x4435, {0x86, 0xd5, 0x3b, 0x51, 0xc1, 0x4a, 0x9b, 0x1b}};

constexpr int kPropertyRuntimeId = 30000;
constexpr int kPropertyProcessId = 30002;
constexpr int kPropertyControlType = 30003;
constexpr int kPropertyName = 30005;
constexpr int kPropertyIsKeyboardFocusable = 30009;
constexpr int kPropertyIsEnabled = 30010;
constexpr int kPropertyIsPassword = 30019;
constexpr int kPropertyIsOffscreen = 30022;
constexpr int kPropertyNativeWindowHandle = 30020;
constexpr int kPropertyValueIsReadOnly = 30046;
constexpr int kPatternValue = 10002;
constexpr int kPatternText = 10014;
constexpr int kPatternLegacyIAccessible = 10018;
constexpr int kAttributeIsReadOnly = 40015;
constexpr int kEndpointStart = 0;
constexpr int kEndpointEnd = 1;
constexpr int kTextUnitCharacter = 0;
constexpr int kTreeScopeDescendants = 4;

// Owns one reference.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* pointer) : pointer_(pointer) {}
  ComRef(ComRef&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (pointer_) pointer_->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T** out() { return &pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

template <typename T>
ComRef<T> add_ref(T* pointer) {
  if (pointer) pointer->AddRef();
  return ComRef<T>(pointer);
}

class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* out() { return &value_; }
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

std::optional<std::u16string> take_bstr(BSTR text) {
  if (!text) return std::u16string();
  std::u16string out(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
  SysFreeString(text);
  return out;
}

class ComTextRange final : public AutomationTextRange {
 public:
  explicit ComTextRange(ComRef<IUIAutomationTextRange>&& range) : range_(std::move(range)) {}
  std::optional<std::u16string> text(std::int32_t max_length) override {
    BSTR text = nullptr;
    if (FAILED(range_->GetText(max_length, &text))) return std::nullopt;
    return take_bstr(text);
  }
  std::optional<bool> is_read_only() override {
    Variant value;
    if (FAILED(range_->GetAttributeValue(kAttributeIsReadOnly, value.out()))) return std::nullopt;
    if (value.get().vt != VT_BOOL) return std::nullopt;  // "not supported" or mixed
    return value.get().boolVal != VARIANT_FALSE;
  }
  std::unique_ptr<AutomationTextRange> clone() override {
    ComRef<IUIAutomationTextRange> copy;
    if (FAILED(range_->Clone(copy.out())) || !copy) return nullptr;
    return std::make_unique<ComTextRange>(std::move(copy));
  }
  bool move_end_to_start_of(AutomationTextRange& other) override {
    auto* com = dynamic_cast<ComTextRange*>(&other);
    if (!com) return false;
    return SUCCEEDED(range_->MoveEndpointByRange(kEndpointEnd, com->range_.get(), kEndpointStart));
  }
  bool move_endpoint_to(TextEndpoint endpoint, AutomationTextRange& other, TextEndpoint other_endpoint) override {
    auto* com = dynamic_cast<ComTextRange*>(&other);
    if (!com) return false;
    return SUCCEEDED(range_->MoveEndpointByRange(static_cast<int>(endpoint), com->range_.get(),
                                                 static_cast<int>(other_endpoint)));
  }
  std::optional<std::int32_t> move_endpoint_by_characters(TextEndpoint endpoint, std::int32_t count) override {
    int moved = 0;
    if (FAILED(range_->MoveEndpointByUnit(static_cast<int>(endpoint), kTextUnitCharacter, count, &moved))) {
      return std::nullopt;
    }
    return moved;
  }
  std::optional<std::int32_t> compare_endpoints(TextEndpoint endpoint, AutomationTextRange& other,
                                                TextEndpoint other_endpoint) override {
    auto* com = dynamic_cast<ComTextRange*>(&other);
    if (!com) return std::nullopt;
    int comparison = 0;
    if (FAILED(range_->CompareEndpoints(static_cast<int>(endpoint), com->range_.get(),
                                        static_cast<int>(other_endpoint), &comparison))) {
      return std::nullopt;
    }
    return comparison;
  }

 private:
  ComRef<IUIAutomationTextRange> range_;
};

class ComTextPattern final : public AutomationTextPattern {
 public:
  explicit ComTextPattern(ComRef<IUIAutomationTextPattern>&& pattern) : pattern_(std::move(pattern)) {}
  std::unique_ptr<AutomationTextRange> document_range() override {
    ComRef<IUIAutomationTextRange> range;
    if (FAILED(pattern_->get_DocumentRange(range.out())) || !range) return nullptr;
    return std::make_unique<ComTextRange>(std::move(range));
  }
  std::optional<std::vector<std::unique_ptr<AutomationTextRange>>> selection() override {
    ComRef<IUIAutomationTextRangeArray> array;
    if (FAILED(pattern_->GetSelection(array.out())) || !array) return std::nullopt;
    int length = 0;
    if (FAILED(array->get_Length(&length)) || length < 0) return std::nullopt;
    std::vector<std::unique_ptr<AutomationTextRange>> ranges;
    for (int i = 0; i < length; ++i) {
      ComRef<IUIAutomationTextRange> range;
      if (FAILED(array->GetElement(i, range.out())) || !range) return std::nullopt;
      ranges.push_back(std::make_unique<ComTextRange>(std::move(range)));
    }
    return ranges;
  }

 private:
  ComRef<IUIAutomationTextPattern> pattern_;
};

class ComValuePattern final : public AutomationValuePattern {
 public:
  explicit ComValuePattern(ComRef<IUIAutomationValuePattern>&& pattern) : pattern_(std::move(pattern)) {}
  std::optional<std::u16string> value() override {
    BSTR value = nullptr;
    if (FAILED(pattern_->get_CurrentValue(&value))) return std::nullopt;
    return take_bstr(value);
  }
  std::optional<bool> is_read_only() override {
    BOOL read_only = FALSE;
    if (FAILED(pattern_->get_CurrentIsReadOnly(&read_only))) return std::nullopt;
    return read_only != FALSE;
  }

 private:
  ComRef<IUIAutomationValuePattern> pattern_;
};

class ComElement final : public AutomationElement {
 public:
  // Holds a reference on the automation object, which creates the
  // conditions of its searches.
  ComElement(ComRef<IUIAutomationElement>&& element, IUIAutomation* automation)
      : element_(std::move(element)), automation_(add_ref(automation)) {}
  IUIAutomationElement* raw() const { return element_.get(); }

  std::optional<bool> is_enabled() override { return flag(kPropertyIsEnabled); }
  std::optional<bool> is_password() override { return flag(kPropertyIsPassword); }
  std::optional<std::int32_t> process_id() override { return integer(kPropertyProcessId); }
  std::optional<bool> is_keyboard_focusable() override { return flag(kPropertyIsKeyboardFocusable); }
  std::optional<std::int32_t> control_type() override { return integer(kPropertyControlType); }
  std::uint64_t native_window_handle() override {
    std::optional<std::int32_t> handle = integer(kPropertyNativeWindowHandle);
    return handle ? static_cast<std::uint32_t>(*handle) : 0;
  }
  std::optional<std::vector<std::optional<std::int32_t>>> runtime_id() override {
    SAFEARRAY* array = nullptr;
    if (FAILED(element_->GetRuntimeId(&array)) || !array) return std::nullopt;
    std::optional<std::vector<std::optional<std::int32_t>>> id;
    LONG lower = 0, upper = -1;
    if (SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && SUCCEEDED(SafeArrayGetUBound(array, 1, &upper))) {
      id.emplace();
      for (LONG i = lower; i <= upper; ++i) {
        LONG part = 0;
        if (SUCCEEDED(SafeArrayGetElement(array, &i, &part))) {
          id->push_back(static_cast<std::int32_t>(part));
        } else {
          id->push_back(std::nullopt);
        }
      }
    }
    SafeArrayDestroy(array);
    return id;
  }
  std::unique_ptr<AutomationTextPattern> text_pattern() override {
    ComRef<IUIAutomationTextPattern> pattern;
    if (FAILED(element_->GetCurrentPatternAs(kPatternText, kIidTextPattern,
                                             reinterpret_cast<void**>(pattern.out()))) ||
        !pattern) {
      return nullptr;
    }
    return std::make_unique<ComTextPattern>(std::move(pattern));
  }
  std::unique_ptr<AutomationValuePattern> value_pattern() override {
    ComRef<IUIAutomationValuePattern> pattern;
    if (FAILED(element_->GetCurrentPatternAs(kPatternValue, kIidValuePattern,
                                             reinterpret_cast<void**>(pattern.out()))) ||
        !pattern) {
      return nullptr;
    }
    return std::make_unique<ComValuePattern>(std::move(pattern));
  }
  std::optional<LegacyAccessibleState> legacy_accessible() override {
    ComRef<IUIAutomationLegacyIAccessiblePattern> pattern;
    if (FAILED(element_->GetCurrentPatternAs(kPatternLegacyIAccessible, kIidLegacyPattern,
                                             reinterpret_cast<void**>(pattern.out()))) ||
        !pattern) {
      return std::nullopt;
    }
    DWORD role = 0, state = 0;
    if (FAILED(pattern->get_CurrentRole(&role)) || FAILED(pattern->get_CurrentState(&state))) return std::nullopt;
    return LegacyAccessibleState{static_cast<std::uint32_t>(role), static_cast<std::uint32_t>(state)};
  }
  std::optional<std::u16string> name() override {
    Variant value;
    if (FAILED(element_->GetCurrentPropertyValue(kPropertyName, value.out()))) return std::nullopt;
    if (value.get().vt == VT_EMPTY) return std::u16string();
    if (value.get().vt != VT_BSTR) return std::nullopt;
    const BSTR text = value.get().bstrVal;
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text)) : std::u16string();
  }
  std::optional<bool> is_offscreen() override { return flag(kPropertyIsOffscreen); }
  bool set_focus() override { return SUCCEEDED(element_->SetFocus()); }
  std::optional<std::vector<std::unique_ptr<AutomationElement>>> find_descendants_of_type(
      std::int32_t control_type) override;
  std::optional<bool> value_is_read_only_property() override {
    Variant value;
    // Ignoring the default: a provider without a Value pattern would
    // otherwise answer "writable".
    if (FAILED(element_->GetCurrentPropertyValueEx(kPropertyValueIsReadOnly, TRUE, value.out()))) {
      return std::nullopt;
    }
    if (value.get().vt != VT_BOOL) return std::nullopt;
    return value.get().boolVal != VARIANT_FALSE;
  }

 private:
  std::optional<bool> flag(int property) {
    Variant value;
    if (FAILED(element_->GetCurrentPropertyValue(property, value.out()))) return std::nullopt;
    if (value.get().vt != VT_BOOL) return std::nullopt;
    return value.get().boolVal != VARIANT_FALSE;
  }
  std::optional<std::int32_t> integer(int property) {
    Variant value;
    if (FAILED(element_->GetCurrentPropertyValue(property, value.out()))) return std::nullopt;
    if (value.get().vt != VT_I4) return std::nullopt;
    return static_cast<std::int32_t>(value.get().lVal);
  }

  ComRef<IUIAutomationElement> element_;
  ComRef<IUIAutomation> automation_;
};

std::optional<std::vector<std::unique_ptr<AutomationElement>>> ComElement::find_descendants_of_type(
    std::int32_t control_type) {
  Variant type;
  type.out()->vt = VT_I4;
  type.out()->lVal = control_type;
  ComRef<IUIAutomationCondition> condition;
  if (FAILED(automation_->CreatePropertyCondition(kPropertyControlType, type.get(), condition.out())) || !condition) {
    return std::nullopt;
  }
  ComRef<IUIAutomationElementArray> found;
  if (FAILED(element_->FindAll(kTreeScopeDescendants, condition.get(), found.out())) || !found) return std::nullopt;
  int length = 0;
  if (FAILED(found->get_Length(&length)) || length < 0) return std::nullopt;
  std::vector<std::unique_ptr<AutomationElement>> elements;
  for (int i = 0; i < length; ++i) {
    ComRef<IUIAutomationElement> element;
    if (FAILED(found->GetElement(i, element.out())) || !element) {
      elements.push_back(nullptr);
      continue;
    }
    elements.push_back(std::make_unique<ComElement>(std::move(element), automation_.get()));
  }
  return elements;
}

class ComTreeWalker final : public AutomationTreeWalker {
 public:
  ComTreeWalker(ComRef<IUIAutomationTreeWalker>&& walker, IUIAutomation* automation)
      : walker_(std::move(walker)), automation_(add_ref(automation)) {}
  std::unique_ptr<AutomationElement> parent(AutomationElement& element) override {
    auto* com = dynamic_cast<ComElement*>(&element);
    if (!com) return nullptr;
    ComRef<IUIAutomationElement> parent;
    if (FAILED(walker_->GetParentElement(com->raw(), parent.out())) || !parent) return nullptr;
    return std::make_unique<ComElement>(std::move(parent), automation_.get());
  }

 private:
  ComRef<IUIAutomationTreeWalker> walker_;
  ComRef<IUIAutomation> automation_;
};

class ComAutomation final : public Automation {
 public:
  explicit ComAutomation(ComRef<IUIAutomation>&& automation) : automation_(std::move(automation)) {}
  std::unique_ptr<AutomationElement> focused_element() override {
    ComRef<IUIAutomationElement> element;
    if (FAILED(automation_->GetFocusedElement(element.out())) || !element) return nullptr;
    return std::make_unique<ComElement>(std::move(element), automation_.get());
  }
  std::unique_ptr<AutomationElement> element_from_handle(std::uint64_t window) override {
    ComRef<IUIAutomationElement> element;
    if (FAILED(automation_->ElementFromHandle(reinterpret_cast<void*>(window), element.out())) || !element) {
      return nullptr;
    }
    return std::make_unique<ComElement>(std::move(element), automation_.get());
  }
  std::unique_ptr<AutomationTreeWalker> control_view_walker() override {
    ComRef<IUIAutomationTreeWalker> walker;
    if (FAILED(automation_->get_ControlViewWalker(walker.out())) || !walker) return nullptr;
    return std::make_unique<ComTreeWalker>(std::move(walker), automation_.get());
  }
  std::optional<bool> compare_elements(AutomationElement& first, AutomationElement& second) override {
    auto* one = dynamic_cast<ComElement*>(&first);
    auto* other = dynamic_cast<ComElement*>(&second);
    if (!one || !other) return std::nullopt;
    BOOL same = FALSE;
    if (FAILED(automation_->CompareElements(one->raw(), other->raw(), &same))) return std::nullopt;
    return same != FALSE;
  }

 private:
  ComRef<IUIAutomation> automation_;
};

}  // namespace

AutomationSession::AutomationSession() {
  if (window_message_automation_chosen()) {
    automation_ = make_window_message_automation();
    return;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  com_initialized_ = true;
  ComRef<IUIAutomation> automation;
  if (SUCCEEDED(CoCreateInstance(kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidIUIAutomation,
                                 reinterpret_cast<void**>(automation.out()))) &&
      automation) {
    automation_ = std::make_unique<ComAutomation>(std::move(automation));
  }
}

AutomationSession::~AutomationSession() { close(); }

void AutomationSession::close() {
  automation_.reset();
  if (com_initialized_) {
    CoUninitialize();
    com_initialized_ = false;
  }
}

bool automation_class_registered() {
  static const bool registered = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{FF48DBA4-60EF-4201-AA87-54103EEF594E}\\InprocServer32", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }();
  return registered;
}

bool automation_readings_possible() { return window_message_automation_chosen() || automation_class_registered(); }

ReaderPlatform system_reader_platform() {
  ReaderPlatform platform;
  platform.foreground_window = [] { return reinterpret_cast<std::uint64_t>(GetForegroundWindow()); };
  platform.process_image_path = [](std::uint32_t pid) {
    return std::u16string(as_u16(process_image_path(pid)));
  };
  platform.class_name = [](std::uint64_t window) {
    wchar_t name[64] = {};
    const int length = GetClassNameW(reinterpret_cast<HWND>(window), name, 64);
    return std::u16string(as_u16(std::wstring_view(name, length > 0 ? length : 0)));
  };
  platform.edit_selection = [](std::uint64_t window) -> std::optional<std::uint64_t> {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(reinterpret_cast<HWND>(window), EM_GETSEL, 0, 0,
                             SMTO_ABORTIFHUNG | SMTO_BLOCK, 100, &result)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(result);
  };
  platform.tick_count_ms = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  return platform;
}

}  // namespace mirelle
