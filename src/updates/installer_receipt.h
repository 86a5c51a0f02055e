#pragma once

// The installer receipt: a small file beside the program,
// "acquisition-installer-name.txt", that holds the file name of the installer
// that installed it. The name carries the download id and, optionally, the
// advertising conversion (ocpx) code:
//
//   velmora-windows-dl-<download id>[-ocpx-<code>][ (N) | -N].exe
//
// where <code> is the unpadded Base64 of the code's UTF-8 with "+" written
// as "~" and "/" as "_", and " (N)" or "-N" is the copy number a browser adds
// to a repeated download. The reader tells only three things apart: no file,
// a file that is unusable in any way, and a valid receipt. It never changes
// or deletes the file, never logs and never retries; it runs on the caller's
// thread (once, while the store of a new installation is opened).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::updates {

inline constexpr std::string_view installer_receipt_file_name = "acquisition-installer-name.txt";

struct InstallerReceipt {
  std::string download_id;               // non-empty; ASCII letters, digits and - . _ ~
  std::optional<std::string> ocpx_code;  // 1 to 80 bytes of UTF-8, no controls, not padded by white space

  friend bool operator==(const InstallerReceipt&, const InstallerReceipt&) = default;
};

// The file is not there (or the program's folder is unknown).
struct NoReceiptFile {
  friend bool operator==(const NoReceiptFile&, const NoReceiptFile&) = default;
};
// The file is there but cannot be read or does not have the required form.
struct InvalidReceipt {
  friend bool operator==(const InvalidReceipt&, const InvalidReceipt&) = default;
};

using InstallerReceiptOutcome = std::variant<NoReceiptFile, InvalidReceipt, InstallerReceipt>;

// For messages: "no receipt file", "invalid receipt", or
// "receipt downloadId=<id> ocpxCode=<code or none>".
std::string describe(const InstallerReceiptOutcome& outcome);

// Decodes and checks the file's bytes (UTF-8, or UTF-16LE after the FF FE
// mark). More than 2050 bytes is an invalid receipt.
InstallerReceiptOutcome parse_installer_receipt(std::string_view file_bytes);

// Reads the receipt in `program_folder`; none stands for a program whose
// folder cannot be determined.
InstallerReceiptOutcome read_installer_receipt(const std::optional<std::filesystem::path>& program_folder);

// The folder of the running program; none when its path cannot be read.
std::optional<std::filesystem::path> running_program_folder();

// The receipt beside the running program.
InstallerReceiptOutcome read_installer_receipt();

}  // namespace velmora::updates
