#pragma once

// SHA-256 as 64 lower-case hexadecimal digits, of bytes in memory or of a
// file read in pieces (never whole).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::recordings {

std::string sha256_hex(std::string_view bytes);
// Reads the file to its end in 65,536-byte pieces; the system's error text
// when it cannot be opened or read.
Result<std::string> sha256_hex_of_file(const std::filesystem::path& file);

}  // namespace velmora::recordings
