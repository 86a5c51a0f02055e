#pragma once

// A folder on a real exFAT file system, for the file code that must also work
// where there are no hard links and no no-replace rename (USB sticks, many
// network mounts). A small image is formatted with mkfs.exfat (exfatprogs),
// attached to a loop device and mounted through exfat-fuse; everything is
// undone by the destructor.
//
// Where that cannot be done (not root, a tool missing, no loop device or FUSE
// in this container), available() is false and skip_reason() says why, for
// the test to skip with.

#include <filesystem>
#include <string>

namespace velmora::test_support {

class ExfatFolder {
 public:
  ExfatFolder();
  ~ExfatFolder();
  ExfatFolder(const ExfatFolder&) = delete;
  ExfatFolder& operator=(const ExfatFolder&) = delete;

  bool available() const { return mounted_; }
  const std::string& skip_reason() const { return skip_reason_; }
  // The mounted file system's root.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  bool set_up();

  std::filesystem::path work_folder_;
  std::filesystem::path mount_point_;
  std::string loop_device_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace velmora::test_support
