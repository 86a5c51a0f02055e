/*
 * Decodes minisign's text files from Base64 and checks an installer's bytes against them with
 * OpenSSL. A public key is first parsed into its key id and raw key, and that result goes into the
 * verification. Verification checks the form, the algorithm and the key id before it hashes
 * anything, then the signature over the bytes, and last the global signature. The first failure
 * ends the call with an error, and no state is kept between calls.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace velmora::updates {
namespace {

Error signature_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// The file's lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded string must outlive them. "a\r\n\r\nb\n" gives
  // "a", "" and "b": empty lines inside are kept, so callers can find a line by its position.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// False covers both a signature that does not hold and a failure inside OpenSSL, so a caller
// cannot tell them apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context) return false;
  // Ed25519 does its own hashing, so OpenSSL wants no digest here and takes the whole message in
  // one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The result is the 64 raw bytes, not hex text, because these bytes themselves are the signed
// message.
std::optional<std::string> blake2b512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  auto text = base64::decode(base64_text);
  if (!text) return signature_error("the update public key is not valid Base64");
  const auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return signature_error("the update public key is not a minisign public key");
  }
  auto key = base64::decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below rely on this size.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) {
    return signature_error("the update public key is not a minisign Ed25519 key");
  }
  MinisignPublicKey parsed;
  std::copy_n(key->begin() + 2, 8, parsed.key_id.begin());
  std::copy_n(key->begin() + 10, 32, parsed.key.begin());
  return parsed;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view base64_signature, std::string_view bytes) {
  auto text = base64::decode(base64_signature);
  if (!text) return signature_error("the update signature is not valid Base64");
  const auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The trusted prefix includes its final space, since its length is cut off below to get the
  // comment's text. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return signature_error("the update signature is not a minisign signature");
  }
  auto signature = base64::decode(lines[1]);
  auto global = base64::decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
  // 64.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return signature_error("the update signature is not a minisign signature");
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return signature_error("the update signature uses an unknown algorithm");
  // The id lies outside what is signed, so a match proves nothing yet; a mismatch gets its own
  // message before any hashing.
  if (std::memcmp(key.key_id.data(), signature->data() + 2, key.key_id.size()) != 0) {
    return signature_error("the update was signed with another key");
  }
  const std::string_view signature_bytes = std::string_view(*signature).substr(10, 64);
  bool holds = false;
  if (algorithm == "ED") {
    auto digest = blake2b512(bytes);
    if (!digest) return make_error(ErrorCode::internal, "BLAKE2b-512 is not available");
    holds = ed25519_verify(key.key, signature_bytes, *digest);
  } else {
    holds = ed25519_verify(key.key, signature_bytes, bytes);
  }
  if (!holds) return signature_error("the update does not match its signature");
  // The trusted comment (file name, time stamp) is covered by the global
  // signature; without this check it could be rewritten freely.
  std::string covered(signature_bytes);
  // The comment's text follows the 64 signature bytes directly, without prefix or line end:
  // "trusted comment: x" gives 65 bytes to check.
  covered.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(key.key, *global, covered)) {
    return signature_error("the trusted comment of the update signature does not match");
  }
  return {};
}

}  // namespace velmora::updates
