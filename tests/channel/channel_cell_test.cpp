/*
 * Checks the cell that holds the channel configuration. It takes one value, either from a
 * vendor.dat file or, when something reads it first, from the built-in defaults, and it refuses a
 * second one. The file tests write vendor.dat with the real encoder into a temporary folder and
 * load it from there. The diagnostics tests pass a callback that supplies the install channel. The
 * last test loads the file named by a macro.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "channel/channel.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::channel;

class ChannelFiles : public velmora::testing::TempDirTest {
 protected:
  void write_vendor_dat(const ChannelConfig& config) {
    const auto bytes = build_vendor_dat(encode_channel_payload(config).value()).value();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller loads them.
    std::ofstream(dir_ / "vendor.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

const ChannelConfig store_build{"store-a", "beta", "https://r.example/feed.json", "https://u.example/app/update"};

TEST_F(ChannelFiles, LoadsOnceAndKeepsTheFirstValues) {
  write_vendor_dat(store_build);
  ChannelCell cell;
  ASSERT_TRUE(load_channel_config(cell, dir_).has_value());
  EXPECT_EQ(cell.get(), store_build);

  // The second file is valid too, so the refusal comes from the filled cell and not from the
  // contents.
  write_vendor_dat({"other", "direct", "f", "e"});
  auto again = load_channel_config(cell, dir_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "channel configuration was initialized more than once");
  EXPECT_EQ(cell.get(), store_build);
}

TEST_F(ChannelFiles, AReaderBeforeLoadingFillsTheDefaultsForGood) {
  write_vendor_dat(store_build);
  ChannelCell cell;
  EXPECT_EQ(cell.get(), default_channel_config());
  EXPECT_EQ(cell.get().update_endpoint_url.substr(cell.get().update_endpoint_url.size() - 11), "/app/update");
  // The earlier get() already stored the defaults, so even a good file comes too late.
  EXPECT_EQ(load_channel_config(cell, dir_).error().message, "channel configuration was initialized more than once");
  EXPECT_EQ(cell.get(), default_channel_config());
}

TEST_F(ChannelFiles, ReportsWhereTheFileCouldNotBeRead) {
  ChannelCell cell;
  const std::string path = (dir_ / "vendor.dat").string();
  EXPECT_EQ(load_channel_config(cell, dir_).error().message, "required channel resource is missing: " + path);
  EXPECT_EQ(load_channel_config(cell, dir_ / "gone").error().message,
            "required channel resource is missing: " + (dir_ / "gone" / "vendor.dat").string());
  // A directory of that name counts as present and fails on reading, which gives a different
  // message from a missing file.
  std::filesystem::create_directory(dir_ / "vendor.dat");
  EXPECT_EQ(load_channel_config(cell, dir_).error().message, "failed to read " + path + ": Is a directory");
  EXPECT_EQ(load_channel_config(cell, make_error(ErrorCode::io_failed, "no exe")).error().message,
            "failed to resolve resource directory: no exe");

  std::filesystem::remove(dir_ / "vendor.dat");
  // Four bytes of correct magic are still too short for a header.
  std::ofstream(dir_ / "vendor.dat") << "VMVD";
  EXPECT_EQ(load_channel_config(cell, dir_).error().message, "vendor.dat has an invalid header");
  // Nothing was stored by the failures.
  EXPECT_TRUE(cell.set(store_build).has_value());
}

TEST(ChannelDiagnostics, ReportDirectWhenTheStoreHoldsNoInstallChannel) {
  ChannelCell cell;
  ASSERT_TRUE(cell.set(store_build).has_value());
  const auto none = collect_channel_diagnostics(cell, [] { return std::nullopt; });
  EXPECT_EQ(none.build_vendor, "store-a");
  EXPECT_EQ(none.install_channel, "direct");
  EXPECT_EQ(none.update_track, "beta");
  EXPECT_EQ(collect_channel_diagnostics(cell, [] { return std::string("partner"); }).install_channel, "partner");
}

TEST(GetChannelDiagnostics, AnswersJsonInDeclarationOrder) {
  // The call takes no cell, and the two values not supplied by the callback are expected to be the
  // defaults. The quote in the channel name must come out escaped.
  EXPECT_EQ(get_channel_diagnostics([] { return std::string("part\"ner"); }),
            "{\"buildVendor\":\"direct\",\"installChannel\":\"part\\\"ner\",\"updateTrack\":\"direct\"}");
}

TEST(BuiltVendorDat, IsAcceptedByTheReader) {
  ChannelCell cell;
  // The loader wants a folder and looks for vendor.dat in it, so the path is cut to its parent.
  ASSERT_TRUE(load_channel_config(cell, std::filesystem::path(BUILT_VENDOR_DAT).parent_path()).has_value());
  EXPECT_EQ(cell.get().build_vendor, "direct");
  EXPECT_EQ(cell.get(), default_channel_config());
}

}  // namespace
