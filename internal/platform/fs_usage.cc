// The walk of a directory tree that MeasureDir makes, the same on every
// system: std::filesystem's iterator, told to follow no link, and each
// entry's own status (of the link, not of its target).
#include <filesystem>
#include <system_error>

#include "internal/platform/fs.h"

namespace talvoro::platform {

DirUsage MeasureDir(const std::string& path, uint64_t max_entries) {
  namespace stdfs = std::filesystem;
  DirUsage usage;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(
      stdfs::u8path(path), stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return usage;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      // An entry gone under the walk: go on with the next one.
      ec.clear();
      continue;
    }
    if (usage.entries >= max_entries) {
      usage.complete = false;
      break;
    }
    ++usage.entries;
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      it.disable_recursion_pending();
      continue;
    }
    if (stdfs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (!ec) usage.bytes += size;
      ec.clear();
    } else if (!stdfs::is_directory(status)) {
      // A link (even to a directory), a device, a pipe: itself only.
      it.disable_recursion_pending();
    }
  }
  return usage;
}

}  // namespace talvoro::platform
