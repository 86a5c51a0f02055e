#pragma once

// A working directory and a resource directory of their own, .env files
// written into them, and process variables as a map: each test sees exactly
// the sources it sets up.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "env/env.h"
#include "tests/support/temp_dir.h"

namespace velmora::env::testing {

class EnvFixture : public velmora::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(cwd());
    std::filesystem::create_directories(res());
  }

  std::filesystem::path cwd() const { return dir_ / "cwd"; }
  std::filesystem::path res() const { return dir_ / "res"; }

  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  EnvSources sources() const {
    EnvSources sources;
    sources.working_dir = cwd();
    sources.resource_dir = res();
    auto variables = variables_;
    sources.variable = [variables](const char* name) -> std::optional<std::string> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    return sources;
  }

  std::map<std::string, std::string> variables_;
};

}  // namespace velmora::env::testing
