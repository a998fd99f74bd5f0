// The figures from Windows' own counters: GetProcessTimes, GetProcessMemoryInfo,
// GetProcessHandleCount, and a Toolhelp snapshot for the thread count.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include "internal/platform/proc_stats.h"

namespace talvoro::platform {
namespace {

// A FILETIME as one count of 100 ns units.
uint64_t Ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// 100 ns units between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Closes a handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The threads of this process, from a snapshot of the process list (whose
// entry carries the count), not of every thread of the system.
std::optional<int64_t> Threads() {
  const Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return static_cast<int64_t>(e.cntThreads);
  }
  return std::nullopt;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  const HANDLE self = ::GetCurrentProcess();  // a pseudo handle: nothing to close

  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    p.cpu_seconds = static_cast<double>(Ticks(kernel) + Ticks(user)) / 1e7;
    const uint64_t start = Ticks(created);
    if (start >= kUnixEpochTicks) {
      p.start_time_seconds = static_cast<double>(start - kUnixEpochTicks) / 1e7;
    }
  }

  // The commit charge is PagefileUsage, the same figure as the _EX
  // structure's PrivateUsage on Windows; Wine fills in only the former.
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  if (::GetProcessMemoryInfo(self, &mem, sizeof mem)) {
    p.resident_bytes = static_cast<int64_t>(mem.WorkingSetSize);
    if (mem.PagefileUsage != 0) p.virtual_bytes = static_cast<int64_t>(mem.PagefileUsage);
  }

  // A running process holds handles (its image's section, its threads), so
  // a count of 0 is no count: Wine's GetProcessHandleCount says 0 always.
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles != 0) {
    p.open_descriptors = static_cast<int64_t>(handles);
  }

  p.threads = Threads();
  // No max_descriptors: a process's handles are limited only by the
  // system's memory (and a per-process ceiling of about 16 million).
  return p;
}

}  // namespace talvoro::platform
