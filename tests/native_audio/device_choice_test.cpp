/*
 * Checks how a microphone setting becomes a device, using a scripted host in place of Windows. A
 * setting is tried as an identifier or as a legacy name first; then come the default, the
 * communications default and the enumerated devices. The same order decides which entry of the
 * device list is marked as the automatic choice. Reconciling a stored setting works on such a list
 * alone and needs no host. Error texts and log lines are compared too, since they tell which step
 * was reached.
 */
#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "native_audio/device_choice.h"
#include "scripted_devices.h"

namespace velmora::native_audio {
namespace {

using platform::audio::CommunicationsLookup;
using platform::audio::ScriptedAudioHost;
using test::mic;
using test::unusable;

// Both lines end at "device=", so a case can append the setting it expects to see there.
constexpr const char* kUnavailable = "[native-audio] selected microphone is unavailable; falling back to default device=";
constexpr const char* kAmbiguous = "[native-audio] legacy microphone name is ambiguous; user selection is required device=";

CommunicationsLookup communications(std::string id) {
  return {CommunicationsLookup::Failed::none, {}, std::move(id)};
}

TEST(DeviceId, ReadsThePrefixInAnyCaseAndSplitsAtTheFirstColon) {
  EXPECT_EQ(parse_device_id("wasapi:{0.0.1}.{abc}"), "{0.0.1}.{abc}");
  EXPECT_EQ(parse_device_id("WASAPI:a:b"), "a:b");
  // An empty identifier is still an identifier: the prefix was there. No value means that the text
  // is not an identifier at all, as with a leading space, which is not trimmed.
  EXPECT_EQ(parse_device_id("WaSaPi:"), "");
  EXPECT_EQ(parse_device_id("wasapi"), std::nullopt);
  EXPECT_EQ(parse_device_id("alsa:hw0"), std::nullopt);
  EXPECT_EQ(parse_device_id(" wasapi:x"), std::nullopt);
}

// `lines` must all be in the log and `absent` must not. The latter catches a fallback that picks
// the right device by the wrong route.
struct ChoiceCase {
  const char* name;
  std::vector<platform::audio::ScriptedDevice> devices;
  std::optional<std::string> default_id;
  CommunicationsLookup communications;
  std::string setting;
  std::string chosen;  // endpoint id, or the error text
  std::vector<std::string> lines;
  std::vector<std::string> absent = {};
};

TEST(SelectConfiguredMicrophone, FollowsTheSettingThenTheFallbackOrderWithItsLogLines) {
  const CommunicationsLookup none{CommunicationsLookup::Failed::endpoint, "element not found", {}};
  // "Twin" shows the whole path: two devices have that name, so the ambiguity is logged, then the
  // fallback line, and the default "a" is chosen. Names are compared exactly, so "usb mic" does
  // not find "USB Mic", and " auto" with its space is looked up as a name.
  const ChoiceCase cases[] = {
      {"auto with a usable default", {mic("a", "Mic A"), mic("b", "Mic B")}, "b", none, "auto", "b", {},
       {kUnavailable, "Windows reports no default"}},
      {"spaces only", {mic("a", "Mic A")}, "a", none, "  \t", "a", {}, {kUnavailable}},
      {"auto with a leading space is a legacy name", {mic("a", "Mic A")}, "a", none, " auto", "a",
       {std::string(kUnavailable) + " auto"}},
      {"identifier with the prefix in capitals", {mic("a", "Mic A"), mic("b", "Mic B")}, "a", none, "WASAPI:b", "b", {},
       {kUnavailable}},
      {"unplugged identifier", {mic("a", "Mic A")}, "a", none, "wasapi:gone", "a",
       {std::string(kUnavailable) + "wasapi:gone"}},
      {"legacy name of one device", {mic("a", "Mic A"), mic("b", "USB Mic")}, "a", none, "USB Mic", "b", {},
       {kUnavailable}},
      {"legacy name in another case", {mic("a", "Mic A"), mic("b", "USB Mic")}, "a", none, "usb mic", "a",
       {std::string(kUnavailable) + "usb mic"}},
      {"legacy name of two devices", {mic("a", "Mic A"), mic("b", "Twin"), mic("c", "Twin")}, "a", none, "Twin", "a",
       {std::string(kAmbiguous) + "Twin", std::string(kUnavailable) + "Twin"}},
      {"legacy name of an unusable device", {mic("a", "Mic A"), unusable("b", "Broken")}, "a", none, "Broken", "a",
       {std::string(kUnavailable) + "Broken"}},
      {"no default, usable communications default", {mic("a", "Mic A"), mic("b", "Headset")}, std::nullopt,
       communications("b"), "auto", "b",
       {"[native-audio] Windows reports no default input device; searching enumerated devices",
        "[native-audio] using Windows communications-default input as automatic fallback device=Headset"}},
      {"unusable default that is also the communications default",
       {unusable("a", "Broken"), mic("b", "Second")}, "a", communications("a"), "auto", "b",
       {"[native-audio] Windows default input device has no usable input configuration device=Broken",
        "[native-audio] using enumerated Windows input device fallback device=Second"},
       {"communications-default input as automatic fallback"}},
      {"communications default gone", {unusable("a", "Broken"), mic("b", "Second")}, "a", communications("zz"), "auto",
       "b", {"[native-audio] using enumerated Windows input device fallback device=Second"}},
      {"nothing usable", {unusable("a", "Broken")}, "a", none, "auto", std::string(kNoUsableMicrophone), {}},
      {"only render endpoints", {}, std::nullopt, none, "auto", std::string(kNoUsableMicrophone), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own log and host, so a line from an earlier case can neither satisfy
    // `lines` nor break `absent`.
    core_test::LogCapture log;
    ScriptedAudioHost host;
    host.set_devices(c.devices);
    host.set_default(c.default_id);
    host.set_communications(c.communications);
    auto chosen = select_configured_microphone(host, c.setting);
    if (chosen.has_value()) {
      EXPECT_EQ(chosen.value()->endpoint_id().value(), c.chosen);
    } else {
      EXPECT_EQ(chosen.error().message, c.chosen);
    }
    for (const auto& line : c.lines) EXPECT_TRUE(log.has(line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(log.has(line)) << line;
  }
}

TEST(SelectConfiguredMicrophone, ListingFailuresAnswerTheirOwnTexts) {
  ScriptedAudioHost host;
  // The default must be unusable here: with a working one, "auto" would be answered without
  // listing the devices and the listing error would not appear.
  host.set_devices({unusable("a", "Broken")});
  host.set_default("a");
  host.set_listing_error("E_OUTOFMEMORY");
  // A legacy name needs the list to be looked up, while "auto" needs it only as the last fallback.
  // The two routes word the failure differently.
  auto legacy = select_configured_microphone(host, "Some Name");
  ASSERT_FALSE(legacy.has_value());
  EXPECT_EQ(legacy.error().message, "读取麦克风列表失败：E_OUTOFMEMORY");
  auto automatic = select_configured_microphone(host, "auto");
  ASSERT_FALSE(automatic.has_value());
  EXPECT_EQ(automatic.error().message, "读取 Windows 麦克风列表失败：E_OUTOFMEMORY");
}

TEST(DefaultCommunicationsInputId, BalancesComAndNamesTheFailedStep) {
  struct Case {
    const char* name;
    std::int32_t com;
    CommunicationsLookup lookup;
    std::string answer;
    int uninitialized;
  };
  // COM wants one uninitialize for each initialize that succeeded, and S_FALSE counts as success.
  // A changed mode or a refusal took no reference, so neither may be balanced, though the lookup
  // still goes on after a changed mode. The steps that fail later must give the reference back all
  // the same.
  const Case cases[] = {
      {"initialised here", platform::audio::kComOk, communications("x"), "x", 1},
      {"already initialised in this apartment", platform::audio::kComFalse, communications("x"), "x", 1},
      {"another apartment is accepted", platform::audio::kComChangedMode, communications("x"), "x", 0},
      {"initialisation refused", static_cast<std::int32_t>(0x80004005u), communications("x"),
       "初始化 Windows 音频设备查询失败：HRESULT(0x80004005)", 0},
      {"no enumerator", platform::audio::kComOk, {CommunicationsLookup::Failed::enumerator, "E_FAIL", {}},
       "创建 Windows 音频设备枚举器失败：E_FAIL", 1},
      {"no endpoint", platform::audio::kComOk, {CommunicationsLookup::Failed::endpoint, "not found", {}},
       "读取 Windows 默认通信麦克风失败：not found", 1},
      {"id unreadable", platform::audio::kComOk, {CommunicationsLookup::Failed::endpoint_id, "E_FAIL", {}},
       "读取 Windows 默认通信麦克风标识失败：E_FAIL", 1},
      {"id not text", platform::audio::kComOk, {CommunicationsLookup::Failed::id_text, "invalid UTF-16", {}},
       "解析 Windows 默认通信麦克风标识失败：invalid UTF-16", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAudioHost host;
    host.set_com_initialize_result(c.com);
    host.set_communications(c.lookup);
    auto id = default_communications_input_id(host);
    // One column holds either the id or the error text, so success and failure share the
    // comparison.
    EXPECT_EQ(id.has_value() ? id.value() : id.error().message, c.answer);
    EXPECT_EQ(host.counts().com_initialized, 1);
    EXPECT_EQ(host.counts().com_uninitialized, c.uninitialized);
  }
}

TEST(BuildInputDeviceList, FlagsFiltersAndOrdersTheEntries) {
  ScriptedAudioHost host;
  // Two rows that must not reach the list: one whose name is only spaces, and one that repeats the
  // id "b". The first row with an id wins, which the check for "Mic B" below confirms.
  auto blank = mic("blank", "  ");
  auto duplicate = mic("b", "Duplicate of b");
  host.set_devices({mic("z", "mic A"), mic("b", "Mic B"), duplicate, blank, unusable("u", "Unusable"),
                    mic("c", "Comms"), mic("d", "Default")});
  host.set_default("d");
  host.set_communications(communications("c"));
  auto list = build_input_device_list(host);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& entry : list.value()) ids.push_back(entry.id);
  // Automatic choice (the default) first, then by name in byte order: upper case before lower case.
  EXPECT_EQ(ids, (std::vector<std::string>{"wasapi:d", "wasapi:c", "wasapi:b", "wasapi:z"}));
  // The three flags are, in order, the default, the communications default and the automatic
  // choice.
  EXPECT_EQ(list.value()[0], (AudioInputDevice{"wasapi:d", "Default", true, false, true}));
  EXPECT_EQ(list.value()[1], (AudioInputDevice{"wasapi:c", "Comms", false, true, false}));
  EXPECT_EQ(list.value()[2].name, "Mic B");
  EXPECT_EQ(serialize_input_device_list({list.value()[1]}),
            R"([{"id":"wasapi:c","name":"Comms","isDefault":false,"isCommunicationsDefault":true,"isAutoSelected":false}])");
}

TEST(BuildInputDeviceList, WithoutDefaultsTheFirstUsableDeviceIsChosenAndFirst) {
  core_test::LogCapture log;
  ScriptedAudioHost host;
  host.set_devices({unusable("u", "Broken"), mic("m", "mic"), mic("k", "Keyboard mic")});
  auto list = build_input_device_list(host);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list.value().size(), 2u);
  // "mic" was enumerated first among the usable devices, so it is the automatic choice and leads
  // the list, although "Keyboard mic" would come first by name.
  EXPECT_EQ(list.value()[0], (AudioInputDevice{"wasapi:m", "mic", false, false, true}));
  EXPECT_EQ(list.value()[1].id, "wasapi:k");

  // A host without devices gives an empty list, not an error. Only a failed listing is an error.
  ScriptedAudioHost empty;
  auto none = build_input_device_list(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(serialize_input_device_list(none.value()), "[]");
  empty.set_listing_error("E_FAIL");
  EXPECT_EQ(build_input_device_list(empty).error().message, "读取麦克风列表失败：E_FAIL");
}

TEST(ReconcileMicrophoneSelection, RepairsAStaleSettingAgainstTheList) {
  const std::vector<AudioInputDevice> list = {{"wasapi:a", "Mic A", true, false, true},
                                              {"wasapi:b", "Twin", false, false, false},
                                              {"wasapi:c", "Twin", false, false, false},
                                              {"wasapi:d", "USB Mic", false, false, false}};
  struct Case {
    std::string value;
    std::optional<std::string> answer;
    const std::vector<AudioInputDevice>* list;
  };
  const std::vector<AudioInputDevice> empty;
  // No value means that the setting can stay, "auto" that it is given up, and an id that a legacy
  // name has been found once in the list. "Mic A" becomes "wasapi:a", while "Twin" fits two
  // entries and falls back to "auto". Identifiers are compared exactly here, so "WASAPI:b" is
  // replaced even though parse_device_id() accepts that prefix.
  const Case cases[] = {
      {"auto", std::nullopt, &list},           {"   ", std::nullopt, &list},      {"", std::nullopt, &empty},
      {"wasapi:b", std::nullopt, &list},       {"USB Mic", "wasapi:d", &list},   {"Twin", "auto", &list},
      {"wasapi:gone", "auto", &list},          {"usb mic", "auto", &list},       {"WASAPI:b", "auto", &list},
      {" USB Mic", "auto", &list},             {"Mic A", "wasapi:a", &list},     {"anything", "auto", &empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(reconcile_microphone_selection(c.value, *c.list), c.answer);
  }
}

}  // namespace
}  // namespace velmora::native_audio
