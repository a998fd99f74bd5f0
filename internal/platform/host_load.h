// What else the machine is doing: which programs run, and how busy its
// processors are, for the node's backing off while its owner uses the
// machine.
#pragma once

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

// The processors' time since boot, all of them together, in seconds: busy
// (user, system, interrupts, stolen) and in all (busy and idle).
struct CpuTimes {
  double busy_seconds = 0;
  double total_seconds = 0;
};
// Linux: /proc/stat's first line; Windows: GetSystemTimes.
Result<CpuTimes> SystemCpuTimes();

// The CPU time of the node's own process, in seconds: Linux adds that of
// the children it waited for (the `docker` clients, nvidia-smi); Windows
// has the process's own (GetProcessTimes).
double ProcessCpuSeconds();

}  // namespace talvoro::platform
