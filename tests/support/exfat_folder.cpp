/*
 * Builds an exFAT file system inside an image file and mounts it by running the system's own tools
 * through a shell. set_up() checks the requirements first, then makes the work folder, image, loop
 * device and mount in that order, and stops at the first failure with a reason. Each resource is
 * noted in its member once it exists, and the destructor uses those members to undo just what was
 * reached.
 */
#include "tests/support/exfat_folder.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmora::test_support {
namespace {

// 16 MiB, or 16,777,216 bytes. The image is stretched to this size rather than written, so it need
// not take that much disk.
constexpr std::uintmax_t kImageBytes = 16 * 1024 * 1024;

// The command's standard output (its first line), or none when it fails.
bool run(const std::string& command, std::string* first_line = nullptr) {
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  std::array<char, 256> buffer{};
  std::string output;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  // pclose gives the shell's wait status, which is zero only for a normal exit with code 0.
  const int status = ::pclose(pipe);
  // Cuts at the first newline, so "/dev/loop0\n" becomes "/dev/loop0". Output without a newline is
  // kept whole.
  if (first_line != nullptr) *first_line = output.substr(0, output.find('\n'));
  return status == 0;
}

bool has_program(const std::string& name) { return run("command -v " + name + " >/dev/null"); }

}  // namespace

ExfatFolder::ExfatFolder() { mounted_ = set_up(); }

bool ExfatFolder::set_up() {
  if (::geteuid() != 0) {
    skip_reason_ = "mounting a file system needs root";
    return false;
  }
  for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
    if (!has_program(program)) {
      skip_reason_ = std::string(program) + " is missing (Debian packages exfatprogs, exfat-fuse)";
      return false;
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    skip_reason_ = "no /dev/fuse here";
    return false;
  }
  std::string folder_template = (std::filesystem::temp_directory_path() / "velmora-exfat-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    skip_reason_ = "cannot make a temporary folder";
    return false;
  }
  // From here on the destructor removes the folder, whichever later step fails.
  work_folder_ = folder_template;
  const std::filesystem::path image = work_folder_ / "image";
  const std::filesystem::path mount_point = work_folder_ / "mnt";
  std::error_code failure;
  std::filesystem::create_directory(mount_point, failure);
  // resize_file needs an existing file, so an empty one is made first. If that fails, the resize
  // reports it.
  if (std::FILE* file = std::fopen(image.c_str(), "wb"); file != nullptr) std::fclose(file);
  std::filesystem::resize_file(image, kImageBytes, failure);
  if (failure || !run("mkfs.exfat '" + image.string() + "' >/dev/null")) {
    skip_reason_ = "mkfs.exfat failed";
    return false;
  }
  if (!run("losetup -f --show '" + image.string() + "'", &loop_device_) || loop_device_.empty()) {
    skip_reason_ = "no free loop device";
    // run() stores output even when the command fails, and the destructor would try to detach
    // whatever name is left here.
    loop_device_.clear();
    return false;
  }
  // exfat-fuse as root wants a block device: hence the loop device.
  if (!run("mount.exfat-fuse '" + loop_device_ + "' '" + mount_point.string() + "' >/dev/null")) {
    skip_reason_ = "mount.exfat-fuse failed (no FUSE mounts in this container?)";
    return false;
  }
  // Set only after the mount succeeded, because a path here tells the destructor to unmount.
  mount_point_ = mount_point;
  struct statfs status {};
  // Confirms that the folder really lies on the mounted file system, since otherwise tests would
  // quietly run on the ordinary one.
  if (::statfs(mount_point_.c_str(), &status) != 0 || status.f_type != 0x65735546 /* FUSE */) {
    skip_reason_ = "the exFAT image did not mount as a FUSE file system";
    run("umount '" + mount_point_.string() + "'");
    mount_point_.clear();
    return false;
  }
  return true;
}

// The order matters: the mount uses the loop device, the device uses the image, and the image lies
// in the work folder. Removing the folder first would also delete through the mount.
ExfatFolder::~ExfatFolder() {
  if (!mount_point_.empty()) {
    // Lazily when something still holds it, so that the loop device can go.
    run("umount '" + mount_point_.string() + "' || umount -l '" + mount_point_.string() + "'");
  }
  if (!loop_device_.empty()) run("losetup -d '" + loop_device_ + "'");
  std::error_code ignored;
  if (!work_folder_.empty()) std::filesystem::remove_all(work_folder_, ignored);
}

}  // namespace velmora::test_support
