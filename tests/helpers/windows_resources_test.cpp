// Reads the version block, icon group and manifest back out of the built
// travik.exe and mirelle.exe, through the same calls Explorer and the loader
// use, and checks them against the values the .rc files were built from.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows_resources.h"

namespace {

// One program under test. The name is also the expected InternalName, the stem of OriginalFilename
// and the suffix of the test's name.
struct Helper {
  const char* name;
  const wchar_t* path;
  const char* description;
};

const Helper kHelpers[] = {
    {"travik", TRAVIK_EXE, "OrvaneVelmora input helper"},
    {"mirelle", MIRELLE_EXE, "OrvaneVelmora clipboard helper"},
};

// Converts UTF-8 to UTF-16; invalid input gives an empty string. The length counts the terminator:
// "abc" reports 4, the string is made 3 long, and the second call's null lands on the string's own
// terminator.
std::wstring wide(const char* utf8) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  std::wstring out(length > 0 ? length - 1 : 0, L'\0');
  if (length > 1) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), length);
  return out;
}

// Adds nothing to the gtest base; it only ties the tests below to a Helper parameter, so each runs
// once per program.
class WindowsResources : public ::testing::TestWithParam<Helper> {};

TEST_P(WindowsResources, VersionBlockCarriesTheProjectVersionAndNames) {
  const Helper& helper = GetParam();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(helper.path, &ignored);
  ASSERT_NE(size, 0u) << "no version block, error " << GetLastError();
  // VerQueryValueW returns pointers into this buffer, so it must outlive the values queried below.
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(helper.path, 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_EQ(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG takes the low word first, so minor comes before major. Version 1.2.3 gives 0x00010002
  // here and 0x00030000 for the low half, whose last word is expected to be 0.
  const DWORD high = MAKELONG(VELMORA_VERSION_MINOR, VELMORA_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, VELMORA_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  // Only the bits set in the mask are valid, so the others are left out of the check.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "a release build flags nothing";
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Language neutral, Unicode: the one translation, and the block it names.
  WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translation_size));
  // Exactly one language and code page pair; a second translation would double the size and fail
  // here, before the two words are read.
  ASSERT_EQ(translation_size, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], VELMORA_VERSION_LANGUAGE);
  EXPECT_EQ(translation[1], VELMORA_VERSION_CODE_PAGE);

  const struct {
    const char* key;
    std::wstring expected;
  } strings[] = {
      // Not ASCII: a windres run that read the .rc in another code page garbles it.
      {"CompanyName", wide(VELMORA_COMPANY_NAME)},
      {"FileDescription", wide(helper.description)},
      {"FileVersion", wide(VELMORA_VERSION_TEXT)},
      {"InternalName", wide(helper.name)},
      {"OriginalFilename", wide(helper.name) + L".exe"},
      {"ProductName", wide(VELMORA_PRODUCT_NAME)},
      {"ProductVersion", wide(VELMORA_VERSION_TEXT)},
  };
  for (const auto& entry : strings) {
    // Strings sit under a block named for language and code page, so a block name that differs
    // from the expected one makes the first lookup fail.
    std::wstring query = L"\\StringFileInfo\\" + wide(VELMORA_VERSION_BLOCK) + L"\\" + wide(entry.key);
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << entry.key;
    // The value is read up to its null terminator; the length is not compared.
    EXPECT_EQ(std::wstring(value), entry.expected) << entry.key;
  }
}

// The icon group and the manifest, read with the exe mapped as data (not run).
class MappedExe {
 public:
  // A failed load leaves a null module, so tests check get() before they ask for resources.
  explicit MappedExe(const wchar_t* path)
      : module_(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~MappedExe() {
    if (module_) FreeLibrary(module_);
  }
  // The module is freed once, by its single owner; a copy would free it again.
  MappedExe(const MappedExe&) = delete;
  MappedExe& operator=(const MappedExe&) = delete;

  HMODULE get() const { return module_; }

  // The bytes of one resource; empty if there is none.
  std::string resource(const wchar_t* type, WORD id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) return {};
    // The locked bytes belong to the mapped module, so they are copied out and the result stays
    // valid after the exe is unmapped.
    return std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

#pragma pack(push, 2)
// The layout at the start of an icon group resource, 6 bytes, followed directly by `count`
// entries.
struct GroupIconHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
// Packed to 2 bytes, an entry takes 14 bytes as stored in the resource. Default alignment would
// pad it to 16, and each entry after the first would be read from the wrong offset.
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_P(WindowsResources, IconGroupHoldsSixPngImagesInWindowsOrder) {
  MappedExe exe(GetParam().path);
  ASSERT_NE(exe.get(), nullptr) << "error " << GetLastError();
  std::string group = exe.resource(RT_GROUP_ICON, VELMORA_ICON_GROUP_ID);
  ASSERT_GE(group.size(), sizeof(GroupIconHeader));
  GroupIconHeader header;
  // Copied rather than cast, because the string's bytes need not be aligned for the struct.
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1) << "an icon group, not a cursor group";
  const int expected_sides[] = {32, 16, 24, 48, 64, 256};
  // Fatal on mismatch, because the loop uses the count to index expected_sides.
  ASSERT_EQ(header.count, std::size(expected_sides));
  // Six images make 6 + 6 * 14 = 90 bytes. Checking this first keeps the copies in the loop within
  // the group.
  ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));
  for (int i = 0; i < header.count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    // The width is one byte and cannot hold 256, so that size is stored as 0.
    const int side = entry.width == 0 ? 256 : entry.width;
    EXPECT_EQ(side, expected_sides[i]) << "image " << i;
    EXPECT_EQ(entry.width, entry.height) << "image " << i;
    EXPECT_EQ(entry.bit_count, 32) << "image " << i;
    // The group holds only descriptions; the pixels are in a separate RT_ICON resource that the
    // entry names by id.
    std::string image = exe.resource(RT_ICON, entry.id);
    ASSERT_EQ(image.size(), entry.bytes) << "image " << i;
    // The first eight bytes are the PNG signature, which tells a PNG image from a bitmap one.
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
  }
}

TEST_P(WindowsResources, ManifestAsksForCommonControlsSix) {
  MappedExe exe(GetParam().path);
  ASSERT_NE(exe.get(), nullptr) << "error " << GetLastError();
  std::string manifest = exe.resource(RT_MANIFEST, 1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
  ASSERT_FALSE(manifest.empty());
  // A plain text search, so the attributes must appear in the manifest with exactly this spelling,
  // quoting and spacing.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

// Runs each test for both helpers and ends its name in travik or mirelle instead of an index.
// gtest accepts only letters, digits and underscores in such a name.
INSTANTIATE_TEST_SUITE_P(Helpers, WindowsResources, ::testing::ValuesIn(kHelpers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
