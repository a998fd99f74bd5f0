// What else the machine is doing: which programs run, and how busy its
// processors are, for the node's backing off while its owner uses the
// machine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::platform {

// The names among names of programs running now, in the order of names,
// each once. A program is matched by its executable's file name: on Linux
// exactly, by the kernel's name for the process (/proc/<pid>/comm, the file
// name it executed cut to 15 bytes), and for a longer name by the file name
// of its first argument (/proc/<pid>/cmdline); on Windows by the process
// list's executable name (Toolhelp32), without regard to case, and with or
// without its ".exe".
Result<std::vector<std::string>> ProgramsRunning(const std::vector<std::string>& names);

// The same look, made again and again at a period: it keeps what the
// system lets it keep between looks. On Linux /proc stays open and the
// kernel's name of every process is kept with the process, so a look reads
// the directory's listing and the names of the processes it has not seen
// (see host_load-posix.cc for what that can miss, and for how long); on
// Windows each look is one Toolhelp32 snapshot, which holds every name.
class ProgramWatch {
 public:
  ProgramWatch();
  ~ProgramWatch();
  ProgramWatch(const ProgramWatch&) = delete;
  ProgramWatch& operator=(const ProgramWatch&) = delete;

  // Where names are kept (Linux): the name of a process that started
  // since the first look is read again at each of its first kYoungLooks
  // looks, so that a launcher or a wrapper script
  // that exec's into the program soon after it started is seen under the
  // program's name, and every name at every kRefreshLooks-th look, so that
  // a process that exec's later, or renames itself, is seen within that
  // many looks (at the watcher's 5 s: within one minute and within ten).
  static constexpr unsigned kYoungLooks = 12;
  static constexpr unsigned kRefreshLooks = 120;

  // As ProgramsRunning. With no names it looks at nothing.
  Result<std::vector<std::string>> Running(const std::vector<std::string>& names);
  // How many processes' names the last look read from the system rather
  // than from what it kept (on Windows: every process of the snapshot).
  std::size_t NamesRead() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The processors' time since boot, all of them together, in seconds: busy
// (user, system, interrupts, stolen) and in all (busy and idle).
struct CpuTimes {
  double busy_seconds = 0;
  double total_seconds = 0;
};
// Linux: /proc/stat's first line; Windows: GetSystemTimes.
Result<CpuTimes> SystemCpuTimes();

// The same reading, made again and again: on Linux /proc/stat stays open
// and each reading is one pread from its start (a failed one closes it,
// and the next opens it again); on Windows as SystemCpuTimes.
class CpuCounters {
 public:
  CpuCounters();
  ~CpuCounters();
  CpuCounters(const CpuCounters&) = delete;
  CpuCounters& operator=(const CpuCounters&) = delete;

  Result<CpuTimes> Read();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The CPU time of the node's own process, in seconds: Linux adds that of
// the children it waited for (the `docker` clients, nvidia-smi); Windows
// has the process's own (GetProcessTimes).
double ProcessCpuSeconds();

}  // namespace talvoro::platform
