#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/platform/fs.h"

namespace talvoro::platform {
namespace {

std::string Reason(int err) { return std::strerror(err); }

tl::unexpected<Error> PathError(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + Reason(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned mode, bool* created) {
  if (created != nullptr) *created = false;
  // Mostly only the last directory is missing (a job's, in a working
  // directory that exists), or none is: one call, which takes the lock of
  // the parent directory alone, where making each prefix would take that of
  // every directory on the way (the root's included), which concurrent jobs
  // then queue for.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
    if (created != nullptr) *created = true;
    return {};
  }
  if (errno == EEXIST && IsDir(path)) return {};
  // Each prefix that ends before a separator, then the path itself.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
        if (end == std::string::npos && created != nullptr) *created = true;
      } else {
        const int err = errno;
        if (!IsDir(prefix)) {
          struct stat st {};
          // Something that is not a directory stands in the way.
          return PathError("mkdir", prefix, ::lstat(prefix.c_str(), &st) == 0 ? ENOTDIR : err);
        }
      }
    }
    if (end == std::string::npos) return {};
  }
}

Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return PathError("open", path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write-back only here.
  if (::close(fd.Release()) != 0) return PathError("close", path, errno);
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail("read " + path + ": " + (S_ISDIR(st.st_mode) ? Reason(EISDIR) : "not a regular file"));
  }
  const auto too_large = [&] {
    return Fail("read " + path + ": file too large (over " + std::to_string(max_bytes) + " bytes)");
  };
  // The size is only a hint: a sparse file may claim a terabyte, and the
  // file may grow or shrink while it is read.
  const auto size = static_cast<std::uintmax_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > max_bytes) return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) return too_large();
    data.append(buf, static_cast<std::size_t>(n));
  }
}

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
