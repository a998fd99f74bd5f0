#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/platform.h"
#include "internal/platform/process_run.h"

namespace talvoro::platform {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes until data is gone; a short write (a nearly full pipe, a signal)
// is continued rather than taken as the end. Returns 0 or the errno of the
// failed write.
int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string_view OSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

int UsableCPUs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto pinned = detail::PinnedProgram(name)) {
    struct stat st {};
    if (::stat(pinned->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return pinned;
    return std::nullopt;
  }
  // A name with a slash is a path, not something to search for.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  std::string path = GetEnv("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookPathProgram(std::string_view name) { return LookPath(name); }

std::vector<SkippedProgram> SkippedPrograms(std::string_view) { return {}; }

Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](int err) {
    return Fail("open " + path + ": " + Reason(err));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  if (int err = WriteFully(fd, data); err != 0) return Fail("write: " + Reason(err));
  return {};
}

namespace {

// The file that writing to path writes: path itself, or the end of the chain
// of symbolic links that starts there (which need not exist yet). Relative
// link targets count from the link's own directory.
Result<std::string> FollowLinks(const std::string& path) {
  std::string at = path;
  // As many links as the system itself follows before it gives up.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Fail("readlink " + at + ": " + Reason(errno));
    // A link that grew since lstat: read it again.
    if (static_cast<size_t>(n) >= target.size()) {
      --hops;
      continue;
    }
    target.resize(static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    if (target.empty() || target[0] == '/' || slash == std::string::npos) {
      at = target;
    } else {
      at = at.substr(0, slash + 1) + target;
    }
  }
  return Fail("open " + path + ": " + Reason(ELOOP));
}

}  // namespace

Status WriteFileAtomic(const std::string& link_path, std::string_view data,
                       unsigned new_mode) {
  auto fail = [&](std::string_view op, const std::string& p, int err) {
    return Fail(std::string(op) + " " + p + ": " + Reason(err));
  };

  // Through a symbolic link to its target: the operator's link stays where
  // it is. Errors still name the path the caller gave.
  auto followed = FollowLinks(link_path);
  if (!followed) return Fail(followed.error());
  const std::string& target = *followed;
  const std::string& path = link_path;

  // An existing file keeps its permission bits, owner and group: the file
  // put in its place is made like it (root saving a service user's file
  // must leave it readable by that user).
  mode_t mode = static_cast<mode_t>(new_mode);
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("open", path, EISDIR);
    mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) owner.emplace(st.st_uid, st.st_gid);
  }

  std::string dir = ".";
  size_t slash = target.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string tmp_path = target + ".tmp-XXXXXX";
  Fd fd(::mkstemp(tmp_path.data()));
  if (fd.get() < 0) return fail("open", path, errno);

  // From here on the temporary file is removed on every failure.
  struct Unlinker {
    std::string p;
    bool armed = true;
    ~Unlinker() {
      if (armed) ::unlink(p.c_str());
    }
  } unlinker{tmp_path};

  // Owner first: a change of owner may clear set-id bits that the mode
  // then puts back. A file that cannot be given to its owner is not
  // replaced.
  if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0) {
    return fail("chown", path, errno);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", tmp_path, errno);
  if (int err = WriteFully(fd.get(), data); err != 0) return fail("write", path, err);
  if (::fsync(fd.get()) != 0) return fail("sync", path, errno);
  if (fd.Close() != 0) return fail("close", path, errno);
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    return fail("rename", path, errno);
  }
  unlinker.armed = false;
  // Make the rename itself durable; a failure here no longer loses data.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

std::optional<std::tm> UTCTime(std::time_t t) {
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  return utc;
}

}  // namespace talvoro::platform
