// A stand-in for a Windows update installer, started by velmora's installer
// launcher in place of Wine (VELMORA_INSTALLER_RUNNER). It is given the
// installer's path (or msiexec's) and the installer's arguments, waits until
// velmora has exited, and writes to the report file that
// VELMORA_TEST_INSTALLER_REPORT names, as JSON: its arguments, whether the
// installer file is still there once velmora is gone, and its SHA-256.

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("VELMORA_TEST_INSTALLER_REPORT");
  if (report == nullptr || argc < 2) return 2;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The file it was given: the program itself, or the package after "/i".
  std::string installer = arguments[0];
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "/i") installer = arguments[i + 1];
  }
  const pid_t parent = getppid();
  // velmora may have exited before this program got to look (on a loaded machine it often
  // has): the parent is then whoever adopted us, which is not velmora and will not exit.
  std::error_code unread;
  const bool started_by_velmora =
      std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", unread).filename() == "velmora";
  // Generous: a loaded machine can take long to tear a browser engine down.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool parent_exited = !started_by_velmora;
  while (!parent_exited && std::chrono::steady_clock::now() < deadline) {
    if (getppid() != parent || kill(parent, 0) != 0) {
      parent_exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code error;
  const bool present = std::filesystem::is_regular_file(installer, error);
  std::string digest;
  if (present) {
    std::ifstream in(installer, std::ios::binary);
    digest = sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::ostringstream json;
  json << "{\"arguments\":[";
  for (std::size_t i = 0; i < arguments.size(); ++i) json << (i > 0 ? "," : "") << quoted(arguments[i]);
  json << "],\"installer\":" << quoted(installer) << ",\"parentExited\":" << (parent_exited ? "true" : "false")
       << ",\"present\":" << (present ? "true" : "false") << ",\"sha256\":" << quoted(digest) << "}\n";
  const std::string partial = std::string(report) + ".partial";
  std::ofstream(partial) << json.str();
  std::filesystem::rename(partial, report, error);
  return error ? 1 : 0;
}
