#include "updates/installer_receipt.h"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/text.h"
#include "platform/known_folders.h"

namespace velmora::updates {
namespace {

constexpr std::size_t kMaxFileBytes = 2050;
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::string_view kPrefix = "velmora-windows-dl-";
constexpr std::string_view kExtension = ".exe";
constexpr std::string_view kOcpxMarker = "-ocpx-";
constexpr std::size_t kMaxCodePartCharacters = 107;  // the Base64 length of 80 bytes
constexpr std::size_t kMaxCodeBytes = 80;

// Standard Base64 with "+" as "~" and "/" as "_": neither may stand in a
// Windows file name as it is, and "-" stays free for the copy suffix.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~_";

int code_value(char c) {
  const auto at = kCodeAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string encode_code(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kCodeAlphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += kCodeAlphabet[(bits << (6 - held)) & 0x3F];
  return out;
}

// Unpadded; a lone last character and non-zero bits after the last byte are
// refused, so every byte string has exactly one spelling.
std::optional<std::string> decode_code(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int value = code_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> decode_code_part(std::string_view part) {
  if (part.empty() || part.size() > kMaxCodePartCharacters) return std::nullopt;
  std::optional<std::string> code = decode_code(part);
  if (!code.has_value() || code->empty() || code->size() > kMaxCodeBytes || !text::is_valid_utf8(*code))
    return std::nullopt;
  if (text::trim_white_space(*code).size() != code->size()) return std::nullopt;
  // No control characters: dropping them must leave the text as it was.
  if (text::drop_controls_and_limit(*code, std::numeric_limits<std::size_t>::max()) != *code) return std::nullopt;
  // Holds by construction of decode_code; kept as the final word on the form.
  if (encode_code(*code) != part) return std::nullopt;
  return code;
}

bool is_copy_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 6 || digits.front() == '0') return false;
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The part without its copy suffix; none when a " (" is there but is no
// copy suffix.
std::optional<std::string_view> cut_copy_suffix(std::string_view part) {
  if (const auto open = part.rfind(" ("); open != std::string_view::npos) {
    if (open == 0) return std::nullopt;
    const std::string_view tail = part.substr(open + 2);
    if (!tail.ends_with(')') || !is_copy_number(tail.substr(0, tail.size() - 1))) return std::nullopt;
    return part.substr(0, open);
  }
  if (const auto dash = part.rfind('-'); dash != std::string_view::npos && is_copy_number(part.substr(dash + 1)))
    return part.substr(0, dash);
  return part;
}

bool is_download_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

// Decoded as it is: not trimmed, so a trailing line break fails the name.
InstallerReceiptOutcome check_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return InvalidReceipt{};
  if (name.find_first_of("\n\r/\\") != std::string_view::npos) return InvalidReceipt{};
  if (name.size() < kPrefix.size() + kExtension.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kExtension))
    return InvalidReceipt{};
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());

  // The last marker splits, so a download id may itself hold the marker.
  std::string_view download_id = middle;
  std::optional<std::string_view> code_part;
  if (const auto marker = middle.rfind(kOcpxMarker); marker != std::string_view::npos) {
    download_id = middle.substr(0, marker);
    code_part = middle.substr(marker + kOcpxMarker.size());
  }
  std::string_view& suffixed = code_part.has_value() ? *code_part : download_id;
  const std::optional<std::string_view> cut = cut_copy_suffix(suffixed);
  if (!cut.has_value()) return InvalidReceipt{};
  suffixed = *cut;

  if (!is_download_id(download_id)) return InvalidReceipt{};
  InstallerReceipt receipt{std::string(download_id), std::nullopt};
  if (code_part.has_value()) {
    receipt.ocpx_code = decode_code_part(*code_part);
    if (!receipt.ocpx_code.has_value()) return InvalidReceipt{};
  }
  return receipt;
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                     (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  // At most three UTF-8 bytes per unit (a surrogate pair takes four for two).
  std::string out(units.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Refuses unpaired surrogates with U_INVALID_CHAR_FOUND.
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, units.data(),
              static_cast<std::int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A UTF-8 mark is not skipped: it makes the name miss its prefix.
std::optional<std::string> decode_receipt_text(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return utf16le_to_utf8(bytes.substr(2));
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() { ::close(fd); }
};

}  // namespace

std::string describe(const InstallerReceiptOutcome& outcome) {
  if (std::holds_alternative<NoReceiptFile>(outcome)) return "no receipt file";
  if (std::holds_alternative<InvalidReceipt>(outcome)) return "invalid receipt";
  const auto& receipt = std::get<InstallerReceipt>(outcome);
  return "receipt downloadId=" + receipt.download_id + " ocpxCode=" + receipt.ocpx_code.value_or("none");
}

InstallerReceiptOutcome parse_installer_receipt(std::string_view file_bytes) {
  if (file_bytes.size() > kMaxFileBytes) return InvalidReceipt{};
  const std::optional<std::string> name = decode_receipt_text(file_bytes);
  if (!name.has_value()) return InvalidReceipt{};
  return check_name(*name);
}

InstallerReceiptOutcome read_installer_receipt(const std::optional<std::filesystem::path>& program_folder) {
  if (!program_folder.has_value() || program_folder->empty()) return NoReceiptFile{};
  const std::filesystem::path file = *program_folder / installer_receipt_file_name;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR is the path-not-found of a folder that is a file. Everything
    // else (no rights, a loop, too many open files) means the file may well
    // be there, so it counts against the receipt.
    return errno == ENOENT || errno == ENOTDIR ? InstallerReceiptOutcome{NoReceiptFile{}}
                                               : InstallerReceiptOutcome{InvalidReceipt{}};
  }
  const FileDescriptor closer{fd};
  // One byte past the limit tells an over-long file from one at the limit.
  std::string bytes(kMaxFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return InvalidReceipt{};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return parse_installer_receipt(bytes);
}

std::optional<std::filesystem::path> running_program_folder() {
  auto program = platform::current_executable();
  if (!program.has_value() || !program.value().has_parent_path()) return std::nullopt;
  return program.value().parent_path();
}

InstallerReceiptOutcome read_installer_receipt() { return read_installer_receipt(running_program_folder()); }

}  // namespace velmora::updates
