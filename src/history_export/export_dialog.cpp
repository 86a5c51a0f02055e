/*
 * Prepares the save dialog of a history export and turns its answer into a file path. The proposed
 * name is built from language and time, then placed in the start folder if there is one. An answer
 * is either passed through as a path or, when it starts with a scheme, parsed as a URL and
 * percent-decoded.
 */
#include "history_export/export_dialog.h"

#include "env/url.h"

namespace velmora::history_export {

namespace {

Error path_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL scheme (RFC 3986: a letter, then letters, digits, "+", "-", ".")
// followed by ":"; a local path never starts so here, it starts with "/".
bool has_url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  // "notes/a:b" is no URL, because the slash before the colon cannot stand in a scheme.
  for (std::size_t at = 1; at < colon; ++at) {
    const char c = text[at];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string export_default_file_name(ExportLanguage language, const std::tm& local_time) {
  char time_text[32];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so it is
  // emptied before use.
  if (std::strftime(time_text, sizeof time_text, "%Y%m%d-%H%M%S", &local_time) == 0) time_text[0] = '\0';
  const std::string_view prefix = language == ExportLanguage::en ? "Velmora-history" : "Velmora历史记录";
  return std::string(prefix) + "-" + time_text + ".docx";
}

shell::FileDialogOptions export_dialog_options(ExportLanguage language, const std::tm& local_time,
                                               const std::optional<std::filesystem::path>& start_folder) {
  shell::FileDialogOptions options;
  options.title = language == ExportLanguage::en ? "Export history" : "导出历史记录";
  const std::string name = export_default_file_name(language, local_time);
  options.default_path = start_folder ? (*start_folder / name).string() : name;
  options.filters.push_back(shell::FileFilter{"Word (.docx)", {"docx"}});
  return options;
}

Result<std::filesystem::path> export_path_from_dialog(std::string_view answer) {
  // An absolute path skips the scheme test, so colons in it do no harm. Text without a scheme
  // passes unchanged, even when empty or relative.
  if (answer.starts_with("/") || !has_url_scheme(answer)) return std::filesystem::path(std::string(answer));
  auto parsed = url::parse_url(answer);
  if (!parsed.has_value()) return path_error(parsed.error().message);
  const url::ParsedUrl& location = parsed.value();
  // An exact comparison is enough, as the parser gives scheme and host in lower case.
  if (location.scheme != "file") return path_error("not a file URL: " + location.scheme);
  if (!location.host.empty() && location.host != "localhost") return path_error("file URL with a remote host");
  std::string path;
  path.reserve(location.path.size());
  for (std::size_t at = 0; at < location.path.size(); ++at) {
    const char c = location.path[at];
    // Both digits must lie inside the text; otherwise the "%" stays as it is. "%41" gives 4 * 16 +
    // 1 = 65, the letter "A".
    if (c == '%' && at + 2 < location.path.size() && hex_value(location.path[at + 1]) >= 0 &&
        hex_value(location.path[at + 2]) >= 0) {
      path += static_cast<char>(hex_value(location.path[at + 1]) * 16 + hex_value(location.path[at + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      at += 2;
      continue;
    }
    path += c;
  }
  // Checked after decoding, since "%00" becomes a null character only then, and system calls would
  // cut the path there.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return path_error("file URL without a usable path");
  }
  return std::filesystem::path(path);
}

}  // namespace velmora::history_export
