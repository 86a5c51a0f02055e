// Credentials at rest: protected when written, plain text still read, and a
// value that does not open made absent and logged without failing the store.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/data_protection.h"
#include "platform/data_protection_fake.h"
#include "store/credential_form.h"
#include "store/store_data.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::store;
using namespace velmora::records;
using velmora::platform::FakeDataProtection;

// Builds a signed-in store holding four secrets and sends it through store_json_text and
// parse_store_document, with a CredentialForm protecting values on the way out and opening them on
// the way in. The tests vary what lies beneath that form: a fake whose key or success can be
// switched, or a backend that works from a key file. One rule runs through the results: trouble on
// reading costs only the credential, while trouble on writing a new credential refuses the whole
// text. Counters and collected warnings show which path a value took.
StoreData signed_in_store() {
  StoreData data;
  // Filled by position, so a member added or moved in LoginState shifts these values. The sixth is
  // left empty on purpose and must still compare equal after the round trip.
  data.login = LoginState{true, "phone", "acct", "u-1", "n", {}, "pci-1", "pc-1", "tp-1", "2026-01-01T00:00:00Z"};
  data.account_session_token = "token-1";
  return data;
}

TEST(Credentials, WrittenProtectedAndReadBack) {
  FakeDataProtection protection;
  CredentialForm credentials(protection, nullptr);
  const std::string text = store_json_text(signed_in_store(), credentials).value();
  // The search covers the whole text, so a secret that turned up under some other member would be
  // caught too.
  for (const char* secret : {"pci-1", "pc-1", "tp-1", "token-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The pattern stops right after the mark, without a closing quote, because the protected part
  // that follows is not fixed by the test.
  EXPECT_NE(text.find(R"("accountSessionToken":"vmprot1:)"), std::string::npos);
  EXPECT_NE(text.find(R"("userId":"u-1")"), std::string::npos);  // not a secret
  EXPECT_EQ(parse_store_document(text, &credentials).value(), signed_in_store());
}

TEST(Credentials, PlainTextOfAnOlderFileIsReadAndCounted) {
  FakeDataProtection protection;
  CredentialForm credentials(protection, nullptr);
  Result<StoreData> read = parse_store_document(
      R"({"login":{"loggedIn":true,"pci":"pci-1","pc":"pc-1","tp":"tp-1"},"accountSessionToken":"token-1"})",
      &credentials);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().login.pci, "pci-1");
  EXPECT_EQ(read.value().account_session_token, "token-1");
  // The four are pci, pc, tp and accountSessionToken. The count also covers pc, whose value is not
  // compared above.
  EXPECT_EQ(credentials.plain_values_read(), 4u);
}

TEST(Credentials, UnreadableValueIsAbsentAndLoggedNeverFatal) {
  FakeDataProtection protection("old-key");
  CredentialForm writer(protection, nullptr);
  const std::string text = store_json_text(signed_in_store(), writer).value();

  // Renaming the key after the text is made lets one fake play both sides: the values were
  // protected under "old-key" and are opened under "new-key".
  protection.set_key_name("new-key");  // the key file was lost, or the file is another user's
  std::vector<std::string> warnings;
  CredentialForm reader(protection, [&](std::string_view warning) { warnings.emplace_back(warning); });
  Result<StoreData> read = parse_store_document(text, &reader);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read.value().account_session_token.has_value());
  EXPECT_FALSE(read.value().login.pci.has_value());
  EXPECT_FALSE(read.value().login.tp.has_value());
  EXPECT_EQ(read.value().login.user_id, "u-1");  // everything else stays
  EXPECT_TRUE(read.value().login.logged_in);
  EXPECT_EQ(reader.unreadable_values(), 4u);
  // One warning per lost credential, not one per load. This has to be an ASSERT because the next
  // line indexes the list.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("field=pci"), std::string::npos) << warnings[0];
  for (const std::string& warning : warnings) {
    EXPECT_EQ(warning.find("vmprot1:"), std::string::npos);  // the stored value is never logged
  }
  // Damaged Base64 after the mark is the same case.
  Result<StoreData> damaged = parse_store_document(R"({"accountSessionToken":"vmprot1:@@@"})", &reader);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_FALSE(damaged.value().account_session_token.has_value());
  // The reader is reused and its callback keeps appending, so the newest warning is at the back,
  // behind the four from the first read.
  EXPECT_NE(warnings.back().find("damaged"), std::string::npos);
}

TEST(Credentials, ProtectFailureFailsTheWriteInsteadOfWritingPlainText) {
  FakeDataProtection protection;
  protection.fail_protect(true);
  CredentialForm credentials(protection, nullptr);
  // The failure comes back in place of the text, so the caller has nothing it could write to disk
  // by mistake.
  Result<std::string> text = store_json_text(signed_in_store(), credentials);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message.find("credential could not be protected"), std::string::npos);
  // Without secrets nothing needs protecting.
  EXPECT_TRUE(store_json_text(StoreData{}, credentials).has_value());
}

TEST(Credentials, UnusableKey_WritesWhatWasReadAsItWasRead_RefusesANewValue_LogsOnceNamingTheKeyFile) {
  const velmora::testing::TempDir folder("cred");
  const auto key_file = folder / "data-protection.key";
  std::FILE* damaged = std::fopen(key_file.c_str(), "wb");
  ASSERT_NE(damaged, nullptr);
  // The key file ends up with five bytes and no terminator, which the backend cannot use as a key.
  std::fputs("short", damaged);
  std::fclose(damaged);
  auto protection = velmora::platform::make_key_file_data_protection(key_file);
  std::vector<std::string> warnings;
  // The same form reads and then writes. That matters here: it lets through a plain value it has
  // read before, and refuses one it has not.
  CredentialForm credentials(*protection, [&](std::string_view warning) { warnings.emplace_back(warning); });

  // An older build's plain value, with characters that JSON escapes.
  Result<StoreData> read =
      parse_store_document(R"({"accountSessionToken":"tok\"en\u00e9-1","deviceId":"d-1"})", &credentials);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  StoreData data = read.value();
  data.device_id = "d-2";  // a repair beside the credential still saves
  // Two rounds show that writing the value as it was read works repeatedly, not just for the first
  // save after a load.
  for (int save = 0; save < 2; ++save) {
    Result<std::string> text = store_json_text(data, credentials);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    // The pattern keeps the escaped quote but ends before the accented letter, so either spelling
    // of that letter in the output passes.
    EXPECT_NE(text.value().find(R"("accountSessionToken":"tok\"en)"), std::string::npos) << text.value();
    EXPECT_EQ(text.value().find("vmprot1:"), std::string::npos);
    EXPECT_EQ(parse_store_document(text.value(), &credentials).value().account_session_token, "tok\"en\u00e9-1");
  }

  // A token that never came from a file has no plain form to fall back on, so the save must fail.
  data.account_session_token = "token-2";
  Result<std::string> refused = store_json_text(data, credentials);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("credential could not be protected"), std::string::npos);

  // The reads, the two good saves and the refused one together give a single warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(key_file.string()), std::string::npos) << warnings[0];
  // "tok" begins both tokens, so it catches either one. The path is part of the warning, so the
  // folder and file names must not contain it.
  for (const char* secret : {"tok", "token-2"}) EXPECT_EQ(warnings[0].find(secret), std::string::npos);
}

TEST(Credentials, RealKeyFileBackendRoundTrips) {
  const velmora::testing::TempDir folder("cred");
  const auto key_file = folder / "data-protection.key";
  auto protection = velmora::platform::make_key_file_data_protection(key_file);
  CredentialForm credentials(*protection, nullptr);
  const std::string text = store_json_text(signed_in_store(), credentials).value();
  // The second backend knows nothing but the path, so the round trip works only if the key that
  // protected the text can be found again through that file.
  auto reopened = velmora::platform::make_key_file_data_protection(key_file);
  CredentialForm reader(*reopened, nullptr);
  EXPECT_EQ(parse_store_document(text, &reader).value(), signed_in_store());
}

}  // namespace
