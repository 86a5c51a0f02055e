#pragma once

// minisign signatures of update installers, verified with OpenSSL's Ed25519
// and BLAKE2b-512.
//
// Contract:
// - The public key and the signature arrive as Base64 of minisign's own text
//   files (the key: an untrusted comment line and the key line; the
//   signature: untrusted comment, signature line, trusted comment, global
//   signature line).
// - Both algorithms are accepted: "ED" (the file's BLAKE2b-512 digest is
//   signed, minisign's default) and the legacy "Ed" (the bytes themselves).
// - Verification succeeds only when the key ids match, the signature holds
//   over the bytes and the global signature holds over the signature and the
//   trusted comment; each failure has its own English message.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Base64 of the public key file's text.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// Checks `bytes` against the Base64 of a signature file.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view base64_signature, std::string_view bytes);

}  // namespace velmora::updates
