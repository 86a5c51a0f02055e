/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory and for files. Both
 * functions fill a fresh Digest with `add` and end with one `hex`; for a file, `add` runs once per
 * piece.
 */
#include "recordings/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "store/local_store.h"

namespace velmora::recordings {
namespace {

class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  // Finalises the context, so it may be called once and nothing can be added afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
      // High half first: the byte 0xA7 gives "a7".
      text.push_back(digits[digest[index] >> 4]);
      text.push_back(digits[digest[index] & 0x0F]);
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Digest digest;
  digest.add(bytes.data(), bytes.size());
  return digest.hex();
}

Result<std::string> sha256_hex_of_file(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!stream) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
  Digest digest;
  std::vector<char> piece(65'536);
  while (true) {
    const std::size_t read = std::fread(piece.data(), 1, piece.size(), stream.get());
    digest.add(piece.data(), read);
    // A short read means the end or an error; `ferror` below tells them apart. An empty file gives
    // the hash of no bytes.
    if (read < piece.size()) break;
  }
  if (std::ferror(stream.get())) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
  return digest.hex();
}

}  // namespace velmora::recordings
