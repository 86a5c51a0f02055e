#pragma once

// A throw-away certificate authority made at run time, for tests that need
// HTTPS against 127.0.0.1: it signs one server certificate for the names a
// test gives (and 127.0.0.1), and writes the PEM files into a folder of its
// own that the destructor removes. Nothing is trusted beyond the client that
// is pointed at ca_file().

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test_support {

class TestCa {
 public:
  // ok() is false (and the test has a failure) when OpenSSL refuses a step.
  explicit TestCa(const std::vector<std::string>& dns_names);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  std::string ca_file() const { return (folder_ / "ca.pem").string(); }
  std::string cert_file() const { return (folder_ / "server.pem").string(); }
  std::string key_file() const { return (folder_ / "server-key.pem").string(); }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace velmora::test_support
