/*
 * Checks public key parsing and signature verification against keys and signatures made by the
 * minisign command itself. The tests that verify first make a key pair and stop if that failed,
 * then pass key and signature as the Base64 text MinisignKeys returns. One expects both signature
 * forms to verify, and another expects a set message for each mismatched or malformed input. The
 * last feeds broken keys to the parser and needs no tool.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "tests/updates/minisign_keys.h"
#include "updates/minisign.h"

namespace {

using velmora::updates::parse_minisign_public_key;
using velmora::updates::verify_minisign;
using velmora::updates_test::MinisignKeys;
namespace base64 = velmora::base64;

const std::string kInstaller = "MZ\x90\x00 a small installer" + std::string(1000, 'x');

// The signature file's text with its trusted comment line replaced.
std::string with_trusted_comment(const std::string& signature_base64, const std::string& comment) {
  std::string text = base64::decode(signature_base64).value();
  // The newline in the search keeps it from matching inside an "untrusted comment: " line, which
  // contains the same words; + 1 steps past it.
  const auto start = text.find("\ntrusted comment: ") + 1;
  const auto end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + comment);
  return base64::encode(text);
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheSignedBytes) {
  MinisignKeys keys;
  ASSERT_TRUE(keys.ok());
  auto key = parse_minisign_public_key(keys.public_key_base64());
  ASSERT_TRUE(key.has_value()) << key.error().message;
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = keys.sign(kInstaller, legacy);
    // The algorithm bytes say which form minisign wrote.
    const std::string text = base64::decode(signature).value();
    // Cuts out the second line without its newline. With newlines at 1 and 4, it takes 4 - 1 - 1 =
    // 2 characters from index 2.
    const std::string line = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
    // Without this check, two rounds signed in the same form would also pass.
    EXPECT_EQ(base64::decode(line).value().substr(0, 2), legacy ? "Ed" : "ED");
    auto verified = verify_minisign(key.value(), signature, kInstaller);
    EXPECT_TRUE(verified.has_value()) << verified.error().message;
  }
}

TEST(Minisign, RefusesWhatTheSignatureDoesNotCover) {
  MinisignKeys keys;
  MinisignKeys other;
  ASSERT_TRUE(keys.ok() && other.ok());
  const auto key = parse_minisign_public_key(keys.public_key_base64()).value();
  std::string tampered = kInstaller;
  // Flips one bit, x (0x78) to y (0x79), so the length stays the same and only the content
  // differs.
  tampered[40] ^= 1;
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string message;
  };
  const std::string prehashed = keys.sign(kInstaller);
  const std::string legacy = keys.sign(kInstaller, true);
  const Case cases[] = {
      {"tampered file, prehashed", prehashed, tampered, "the update does not match its signature"},
      {"tampered file, legacy", legacy, tampered, "the update does not match its signature"},
      {"empty file", prehashed, "", "the update does not match its signature"},
      {"another key", other.sign(kInstaller), kInstaller, "the update was signed with another key"},
      {"altered trusted comment", with_trusted_comment(prehashed, "timestamp:1 file:other.exe"), kInstaller,
       "the trusted comment of the update signature does not match"},
      {"not Base64", "@@@", kInstaller, "the update signature is not valid Base64"},
      {"not a signature file", base64::encode("untrusted comment: x\n"), kInstaller,
       "the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisign(key, c.signature, c.bytes);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, c.message);
  }
}

TEST(Minisign, RefusesPublicKeysThatAreNotMinisignKeys) {
  // The inputs are broken in different places: the outer Base64, the comment line, and a key line
  // that decodes to only 8 bytes.
  for (const std::string& text : {std::string("@@"), base64::encode("no comment\nRWQ"),
                                 base64::encode("untrusted comment: k\n" + base64::encode("Ed short"))}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_minisign_public_key(text).has_value());
  }
}

}  // namespace
