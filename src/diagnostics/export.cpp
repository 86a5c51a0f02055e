// Gathers the log files into one text for a feedback report: newest content
// kept, oldest cut, never a partial header.

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "common/text.h"

namespace velmora::diagnostics {
namespace {

// Applied to each file before the total limit. It is larger than export_limit_bytes, so the tail
// of a single large file can fill the whole export.
constexpr std::size_t per_file_tail_bytes = 2'097'152;
constexpr std::size_t export_limit_bytes = 524'288;
constexpr std::string_view cut_marker = "\n================ 较早日志已截断 ================\n";
// The size is in bytes, not characters: the seven Chinese characters take 21 bytes in UTF-8, and
// the equals signs, spaces and line ends the other 36. A changed marker or a different source
// encoding stops the build here.
static_assert(cut_marker.size() == 57);

// The operating system and processor the program was built for.
constexpr std::string_view built_os = "linux";
constexpr std::string_view built_arch = "x86_64";

Error export_error(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

std::string local_time_with_offset(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC. An offset of -12600 gives -210 minutes; the sign is
  // printed separately and the magnitude 210 splits into 03 and 30, giving "-03:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char offset[40];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return std::string(text) + " " + offset;
}

struct LogFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Cleared so that an old error code from elsewhere is not reported as the reason for a failure
  // here.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  const auto failed = [&path] { return export_error("无法读取日志文件 " + path.string() + "：" + std::strerror(errno)); };
  if (!file) return failed();
  std::string bytes;
  char buffer[65536];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    // A short read means either the end of the file or an error; ferror after the loop tells them
    // apart. A file of exactly 65536 bytes takes a second read that returns 0.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return failed();
  return bytes;
}

// Looks at the directory itself, not at its subdirectories, and returns the files oldest first.
// The export relies on that order, because it cuts from the front.
Result<std::vector<LogFile>> list_log_files(const std::filesystem::path& dir) {
  std::error_code failure;
  std::filesystem::directory_iterator entries(dir, failure);
  if (failure) return export_error("无法读取应用日志目录 " + dir.string() + "：" + failure.message());
  std::vector<LogFile> files;
  for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    if (failure) break;
    std::error_code unreadable;
    if (!entry->is_regular_file(unreadable) || unreadable) continue;  // follows links
    const std::string name = entry->path().filename().string();
    // ".log" may stand anywhere in the name, so rotated files such as "velmora.1.log" are
    // included.
    if (!text::is_valid_utf8(name) || name.find(".log") == std::string::npos) continue;
    std::error_code no_time;
    auto modified = std::filesystem::last_write_time(entry->path(), no_time);
    // A file without a readable time is dated to the 1970 epoch, so it sorts before recently
    // written files and is among the first to be cut.
    if (no_time) modified = std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    files.push_back({entry->path(), modified});
  }
  // The stable sort leaves files with equal times in the order the directory listed them.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified < b.modified; });
  return files;
}

}  // namespace

Result<std::string> export_diagnostic_log(const Result<std::filesystem::path>& log_dir, std::string_view app_version) {
  return export_diagnostic_log(log_dir, app_version, std::chrono::system_clock::now());
}

// Builds the complete text first and trims it afterwards. One file that cannot be read fails the
// whole export instead of being left out.
Result<std::string> export_diagnostic_log(const Result<std::filesystem::path>& log_dir, std::string_view app_version,
                                          std::chrono::system_clock::time_point now) {
  if (!log_dir.has_value()) return export_error("无法定位应用日志目录：" + log_dir.error().message);
  auto files = list_log_files(log_dir.value());
  if (!files.has_value()) return files.error();

  std::string header;
  header += "OrvaneVelmora诊断日志\n";
  header += "导出时间：" + local_time_with_offset(now) + "\n";
  header += "应用版本：" + std::string(app_version) + "\n";
  header += "操作系统：" + std::string(built_os) + "\n";
  header += "CPU 架构：" + std::string(built_arch) + "\n";
  header += "用户 ID：" + current_log_user_id() + "\n";
  header += "隐私说明：不导出语音正文、识别文本、LLM 输出或密钥。\n";

  // A copy, because the header is needed again by itself if the text has to be cut.
  std::string text = header;
  for (const LogFile& file : files.value()) {
    text += "\n================ " + file.path.filename().string() + " ================\n";
    auto bytes = read_whole_file(file.path);
    if (!bytes.has_value()) return bytes.error();
    const std::string_view all = bytes.value();
    // The tail starts at a byte position that may fall inside a multi-byte character; the lossy
    // decoding repairs that and any other invalid bytes in the file.
    text += text::decode_utf8_lossy(all.substr(all.size() > per_file_tail_bytes ? all.size() - per_file_tail_bytes : 0));
    // back() is valid even after an empty file, since the text already starts with the header.
    if (text.back() != '\n') text += '\n';
  }
  if (files.value().empty()) return export_error("未找到可随反馈上传的客户端日志。");
  if (text.size() <= export_limit_bytes) return text;

  const std::size_t reserved = header.size() + cut_marker.size();
  // With a header of 300 bytes, 524288 - 357 leaves 523931 bytes for the newest content. The text
  // is longer than the limit here, so the kept part begins beyond the original header and does not
  // repeat it.
  const std::size_t keep = export_limit_bytes > reserved ? export_limit_bytes - reserved : 0;
  return header + std::string(cut_marker) + text::decode_utf8_lossy(std::string_view(text).substr(text.size() - keep));
}

}  // namespace velmora::diagnostics
