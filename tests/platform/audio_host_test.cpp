// The capture host made in the background: its maker runs while the program
// goes on, once, and every member then answers as the host it made.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/audio_capture.h"
#include "platform/audio_scripted.h"

namespace {

using namespace velmora::platform::audio;

TEST(AudioHostInBackground, IsHandedOutBeforeItsHostIsMade_ThenAnswersAsThatHost) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> made{0};
  auto made_host = std::make_shared<ScriptedAudioHost>();
  ScriptedDevice usb;
  usb.endpoint_id = "alsa/usb";
  usb.name = "USB";
  ScriptedDevice built_in;
  built_in.endpoint_id = "alsa/built-in";
  built_in.name = "Built-in";
  made_host->set_devices({usb, built_in});
  made_host->set_default("alsa/built-in");
  made_host->set_com_initialize_result(7);

  // Were the maker waited for here, it would never be let through.
  std::shared_ptr<AudioHost> host = make_host_in_background([&]() -> std::shared_ptr<AudioHost> {
    opened.wait();
    ++made;
    return made_host;
  });
  std::thread early([&] { EXPECT_EQ(host->default_input_device()->name(), "Built-in"); });
  gate.set_value();
  early.join();

  auto devices = host->input_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices.value().size(), 2u);
  EXPECT_EQ(devices.value()[0]->name(), "USB");
  EXPECT_EQ(host->device_by_id("alsa/usb")->name(), "USB");
  EXPECT_EQ(host->device_by_id("alsa/none"), nullptr);
  EXPECT_EQ(host->com_initialize(), 7);
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
