/*
 * Keeps one process-wide copy of the command line under a mutex: the first read fills it from
 * /proc/self/cmdline unless a caller has set it before, and later reads return copies of it.
 */
#include "state/launch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace velmora::state {
namespace {

std::mutex arguments_mutex;
std::optional<std::vector<std::string>> arguments;

std::vector<std::string> read_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "app\0--autostart\0" is 16 bytes, cut at 3 and 15, so it gives
  // two entries and no empty third.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

bool launched_by_autostart(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_mutex);
  if (!arguments) arguments = read_command_line();
  return *arguments;
}

void set_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(arguments_mutex);
  arguments = std::move(args);
}

}  // namespace velmora::state
