#pragma once

// A minisign key pair made for one test by Debian's minisign tool, which also
// signs the fixtures: the verifier is checked against an independent signer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/base64.h"
#include "tests/support/temp_dir.h"

namespace velmora::updates_test {

class MinisignKeys {
 public:
  MinisignKeys() {
    ok_ = run("minisign -G -W -f -p " + quoted(folder_ / "key.pub") + " -s " + quoted(folder_ / "key.sec"));
    if (!ok_) ADD_FAILURE() << "minisign could not make a key pair";
  }
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  bool ok() const { return ok_; }

  // Base64 of the public key file, as the build setting holds it.
  std::string public_key_base64() const { return base64::encode(read(folder_ / "key.pub")); }

  // Base64 of the signature file minisign writes for `bytes` (legacy: -l).
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted_comment = "") const {
    const auto file = folder_ / "payload.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    std::string command = "minisign -S -s " + quoted(folder_ / "key.sec") + " -m " + quoted(file);
    if (legacy) command += " -l";
    if (!trusted_comment.empty()) command += " -t " + quoted(trusted_comment);
    if (!run(command)) {
      ADD_FAILURE() << "minisign could not sign";
      return {};
    }
    return base64::encode(read(folder_ / "payload.bin.minisig"));
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0; }

  velmora::testing::TempDir folder_{"minisign"};
  bool ok_ = false;
};

}  // namespace velmora::updates_test
