// The parts of file-system access that std::filesystem does the same way on
// every system.
#include <filesystem>
#include <system_error>

#include "internal/platform/fs.h"

namespace talvoro::platform {

namespace stdfs = std::filesystem;

Result<std::string> AbsJoin(const std::string& dir, const std::string& name) {
  std::error_code ec;
  const stdfs::path joined = stdfs::path(dir) / name;
  const stdfs::path abs = stdfs::absolute(joined, ec);
  if (ec) return Fail("abs " + joined.string() + ": " + ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == stdfs::path::preferred_separator) out.pop_back();
  return out;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // A file, a link or an empty directory goes without opening anything:
  // remove_all opens path to look for entries first, which fails when the
  // process is out of descriptors, and clean-up must not.
  if (stdfs::remove(path, ec) || !ec) return {};
  stdfs::remove_all(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace talvoro::platform
