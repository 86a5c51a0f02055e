#pragma once

// The one way a test makes files: a folder of its own under the temporary
// folder ($TMPDIR), removed with everything in it when the folder object
// goes, so that a run leaves nothing behind there. Its name is random and
// never the test's (a parameterised test's name holds a '/', which made a
// folder inside a folder that removal then missed).
//
// A Unix socket's address holds at most 108 bytes with its path: `for_sockets`
// makes the folder under /tmp when $TMPDIR is too long to leave room for a
// socket's name in it. Header-only, so a test program that links nothing of
// the support library (or is built for Windows) can use it too.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") : TempDir(std::filesystem::temp_directory_path(), tag) {}
  ~TempDir() { remove(); }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A folder whose path leaves a socket's name room within an address.
  static TempDir for_sockets(std::string_view tag = "s") {
    std::filesystem::path root = std::filesystem::temp_directory_path();
    if (root.native().size() > kSocketRootBytes) root = "/tmp";
    return TempDir(root, tag);
  }

  const std::filesystem::path& path() const { return path_; }
  // Hands the folder to the caller, who removes it.
  std::filesystem::path release() { return std::exchange(path_, {}); }
  // Stands for its path wherever one is asked for, `/` too.
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  // Leaves 108 - 40 bytes for what a test puts inside.
  static constexpr std::size_t kSocketRootBytes = 40;

  // A random name (mkdtemp's kind of name, also in the mingw build, which
  // has no mkdtemp), made private to this user as mkdtemp makes it.
  TempDir(const std::filesystem::path& root, std::string_view tag) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // A name another process took first is drawn again, as mkdtemp does.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "velmora-" + std::string(tag) + "-";
      for (int letter = 0; letter < 6; ++letter) name += kLetters[random() % (sizeof kLetters - 1)];
      std::error_code failure;
      if (std::filesystem::create_directory(root / name, failure)) {
        path_ = root / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, failure);
        return;
      }
      if (failure) break;
    }
    ADD_FAILURE() << "cannot make a folder for the test under " << root;
  }

  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A test that took a folder's rights away must not keep it from going.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::recursive_directory_iterator it(path_, std::filesystem::directory_options::skip_permission_denied,
                                                     ignored);
    while (!ignored && it != std::filesystem::recursive_directory_iterator()) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
      it.increment(ignored);
    }
    ignored.clear();
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

  std::filesystem::path path_;
};

// A fixture whose every test has a fresh folder, `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir temp_{};
  std::filesystem::path dir_ = temp_.path();
};

}  // namespace velmora::testing
