/*
 * Checks the table of embedded files against the originals on disk. Each test takes a new table
 * from fixture_assets and looks entries up by path, through load_asset for the content and
 * find_asset for the stored record. The bytes must come back unchanged, near-miss paths must find
 * nothing, and the script digest and MIME type must fit the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "shell/assets.h"

namespace velmora::shell {
AssetTable fixture_assets();
}

namespace {

using velmora::shell::asset_mime_type;
using velmora::shell::fixture_assets;
using velmora::shell::load_asset;

std::string read_fixture(const std::string& relative) {
  // The paths passed in start with a slash, so no separator is added. A file that can't be opened
  // reads as an empty string.
  std::ifstream in(std::string(FIXTURE_ASSETS_DIR) + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedAssets, ReturnsEachFileExactly_WhenLookedUpByItsPath) {
  const auto table = fixture_assets();
  // Four entries match the four paths below, so an added fixture fails here until it is listed
  // too.
  ASSERT_EQ(table.entries.size(), 4u);
  for (const char* path : {"/index.html", "/assets/app-1234abcd.js", "/assets/style.css", "/assets/noise.bin"}) {
    SCOPED_TRACE(path);
    auto bytes = load_asset(table, path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_fixture(path));
  }
}

TEST(EmbeddedAssets, FindsNothing_ForPathsThatAreNotExactKeys) {
  const auto table = fixture_assets();
  // Each of these is a near miss: a directory, a changed case, a trailing space, a dropped
  // extension. Even "/" is not mapped to the index page.
  for (const char* path : {"", "/", "index.html", "/INDEX.html", "/index.html ", "/assets", "/assets/",
                           "/assets/style", "/../index.html", "/assets/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(load_asset(table, path).has_value());
  }
}

TEST(EmbeddedAssets, StoresIncompressibleFilesWithLittleOverhead) {
  const auto table = fixture_assets();
  const auto* noise = velmora::shell::find_asset(table, "/assets/noise.bin");
  ASSERT_NE(noise, nullptr);
  // A 1000-byte file that does not compress may take at most 1008 bytes in storage.
  EXPECT_LE(noise->stored_bytes, noise->bytes + 8);
}

TEST(EmbeddedAssets, CarriesTheDigestOfEachScript_AndNoneForOtherFiles) {
  const auto table = fixture_assets();
  for (const auto& entry : table.entries) {
    SCOPED_TRACE(std::string(entry.path));
    if (entry.path == "/assets/app-1234abcd.js") {
      // sha256 of the file as `openssl dgst -sha256 -binary | base64` gives it.
      EXPECT_EQ(entry.script_digest, "'sha256-wxYQA0NpmwQUwg4ya54xo+IQAoDQSCVJXndRkaU/Yvo='");
      // The opening quote and "sha256-" make 8 characters, the base64 of 32 bytes makes 44, and
      // the closing quote 1: 53.
      EXPECT_EQ(entry.script_digest.size(), 53u);
    } else {
      EXPECT_TRUE(entry.script_digest.empty());
    }
  }
}

TEST(EmbeddedAssets, NamesTheMimeTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/index.html", "text/html"}, Case{"/assets/a.js", "text/javascript"},
                        Case{"/assets/a.css", "text/css"}, Case{"/assets/a.svg", "image/svg+xml"},
                        Case{"/assets/a.png", "image/png"}, Case{"/assets/a.otf", "font/otf"},
                        Case{"/assets/a.woff2", "font/woff2"}, Case{"/assets/a", "application/octet-stream"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_mime_type(c.path), c.type);
  }
}

}  // namespace
