#pragma once

// A history database stand-in for the store's tests: a text file holding the
// schema version and one line per row, so that tests see which files a load
// created, kept or changed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/data_protection_fake.h"
#include "store/credential_form.h"
#include "store/history_database_port.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "tests/support/temp_dir.h"

namespace velmora::store::testing {

struct FakeDatabaseFile {
  int version = 0;
  std::vector<std::string> rows;  // "storage key<TAB>id"
};
FakeDatabaseFile read_fake_database(const std::filesystem::path& file);
void write_fake_database(const std::filesystem::path& file, const FakeDatabaseFile& content);
HistoryDatabaseOpener fake_database_opener();

// Seams with a fixed clock, counted ids and no waits; replace_file renames.
StoreSeams test_seams();

struct Credentials {
  platform::FakeDataProtection protection;
  CredentialForm form{protection, nullptr};
};

// The store of `folder` opened as the program opens it ("com.velmora" below
// it, the test seams), ready for the application state; `history` opens its
// history database (none: history stays in the document). None, and a
// failure of the calling test, when it does not open.
std::unique_ptr<LocalStoreAccess> open_test_store(const std::filesystem::path& folder,
                                                  std::shared_ptr<CredentialForm> credentials,
                                                  HistoryDatabaseOpener history = nullptr);

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);
using velmora::testing::TempDir;

}  // namespace velmora::store::testing
