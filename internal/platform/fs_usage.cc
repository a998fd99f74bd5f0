// The walk of a directory tree that MeasureDir makes, the same on every
// system: std::filesystem's directory iterator, told to follow no link, and
// each entry's own status (of the link, not of its target).
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/platform/fs.h"

namespace talvoro::platform {

DirUsage MeasureDir(const std::string& path, uint64_t max_entries) {
  namespace stdfs = std::filesystem;
  DirUsage usage;
  // Each directory is listed to its end before the next one is opened, so
  // the walk holds one descriptor however deep the tree is. (A recursive
  // iterator holds one per level, and when it cannot open the next level,
  // out of descriptors, the whole walk ends there, with what it has not
  // reached uncounted.) A directory still to list is kept as its name and
  // the index of the directory holding it, not as its whole path: the
  // memory of a deep tree with many directories then grows with their
  // number, not with their number times their depth.
  struct Dir {
    std::size_t parent;  // kRoot: the directory itself is the root
    stdfs::path name;
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Dir> dirs{{kRoot, stdfs::u8path(path)}};
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    stdfs::path where = dirs[at].name;
    for (std::size_t up = dirs[at].parent; up != kRoot; up = dirs[up].parent) {
      where = dirs[up].name / where;
    }
    std::error_code ec;
    stdfs::directory_iterator it(where, stdfs::directory_options::skip_permission_denied, ec);
    // Gone, or cannot be read (a missing root holds nothing): skipped.
    if (ec) continue;
    // An error while listing ends the iterator: the rest of this directory
    // is skipped, and the walk goes on with the next one.
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (usage.entries >= max_entries) {
        usage.complete = false;
        return usage;
      }
      ++usage.entries;
      const auto status = it->symlink_status(ec);
      if (ec) {
        // An entry gone under the walk: go on with the next one.
        ec.clear();
        continue;
      }
      if (stdfs::is_regular_file(status)) {
        const auto size = it->file_size(ec);
        if (!ec) usage.bytes += size;
        ec.clear();
      } else if (stdfs::is_directory(status)) {
        dirs.push_back({at, it->path().filename()});
        pending.push_back(dirs.size() - 1);
      }
      // A link (even to a directory), a device, a pipe: itself only.
    }
  }
  return usage;
}

}  // namespace talvoro::platform
