// A tmpfs mounted for one test (a small, full or read-only disk); needs the
// right to mount (root in CI).
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace talvoro::testing {

class ScopedTmpfs {
 public:
  // Mounts at `at` (made when missing) with tmpfs options ("size=64k") and
  // mount flags (MS_RDONLY).
  ScopedTmpfs(const std::filesystem::path& at, const std::string& options, unsigned long flags = 0)
      : at_(at) {
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace talvoro::testing
