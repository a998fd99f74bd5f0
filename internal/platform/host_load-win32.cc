// The process list from a Toolhelp32 snapshot; the processors' counters
// from GetSystemTimes.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/host_load.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

// Joins the two 32-bit halves into one count of 100 ns units, so 1e7 of them make a second: a high
// half of 1 and a low half of 0 give 4294967296, about 429.5 s.
uint64_t ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

// A snapshot holds every process's name already: nothing is kept between
// looks.
struct ProgramWatch::State {
  std::size_t names_read = 0;
};

ProgramWatch::ProgramWatch() : state_(std::make_unique<State>()) {}
// Defined here, after State, because unique_ptr needs the complete type to delete it.
ProgramWatch::~ProgramWatch() = default;

std::size_t ProgramWatch::NamesRead() const { return state_->names_read; }

Result<std::vector<std::string>> ProgramsRunning(const std::vector<std::string>& names) {
  return ProgramWatch().Running(names);
}

Result<std::vector<std::string>> ProgramWatch::Running(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (names.empty()) return found;
  // Comes after the empty check, so a call with no names leaves the previous look's count
  // standing.
  state_->names_read = 0;
  const win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE || snap.get() == nullptr) {
    return Fail(Error("process list: " + win::Reason(::GetLastError())));
  }
  // Widened once, before the walk; wanted[i] and running[i] both belong to names[i].
  std::vector<std::wstring> wanted;
  for (const auto& n : names) wanted.push_back(win::Widen(n));
  std::vector<bool> running(names.size(), false);
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is set first.
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more;
       more = ::Process32NextW(snap.get(), &e)) {
    ++state_->names_read;
    if (e.th32ProcessID == self) continue;
    const std::wstring_view exe(e.szExeFile);
    std::wstring_view bare = exe;
    // "services.exe" becomes "services", while a name that is only ".exe" stays whole.
    if (bare.size() > 4 && win::SameName(bare.substr(bare.size() - 4), L".exe")) {
      bare.remove_suffix(4);
    }
    // No break on a match: one process can answer several spellings, such as "services" and
    // "SERVICES.EXE".
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (win::SameName(exe, wanted[i]) || win::SameName(bare, wanted[i])) running[i] = true;
    }
  }
  // Walking names, not the snapshot, gives the caller's order. The comparison here is exact, so
  // only identical strings collapse and spellings differing in case each stay.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (running[i] && std::find(found.begin(), found.end(), names[i]) == found.end()) {
      found.push_back(names[i]);
    }
  }
  return found;
}

Result<CpuTimes> SystemCpuTimes() {
  FILETIME idle{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return Fail(Error("GetSystemTimes: " + win::Reason(::GetLastError())));
  }
  // The kernel's time includes the idle time.
  const double busy = static_cast<double>(ticks(kernel) - ticks(idle) + ticks(user)) / 1e7;
  // With kernel 90 s, of which 70 s idle, and user 10 s, busy is 30 s and total 100 s.
  const double total = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
  return CpuTimes{busy, total};
}

struct CpuCounters::State {};

CpuCounters::CpuCounters() : state_(std::make_unique<State>()) {}
CpuCounters::~CpuCounters() = default;

Result<CpuTimes> CpuCounters::Read() { return SystemCpuTimes(); }

double ProcessCpuSeconds() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  // Failure yields 0, as the return type carries no error.
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

}  // namespace talvoro::platform
