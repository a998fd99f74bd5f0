// The running process's own figures, as the operating system counts them,
// for the process metrics of /metrics. Each figure is absent where the
// system cannot give it (or has no such thing); nothing here fails.
#pragma once

#include <cstdint>
#include <optional>

namespace talvoro::platform {

struct ProcessFigures {
  // User and system CPU time, in seconds.
  std::optional<double> cpu_seconds;
  // When the process started, in seconds since the Unix epoch.
  std::optional<double> start_time_seconds;
  // Memory the process holds in RAM: Linux's resident set, Windows' working
  // set.
  std::optional<int64_t> resident_bytes;
  // Linux: the size of the address space. Windows: the private bytes (the
  // commit charge), since GetProcessMemoryInfo reports no address-space size
  // and the reserved address space of a 64-bit process says little.
  std::optional<int64_t> virtual_bytes;
  // Linux: open file descriptors. Windows: open handles of every kind.
  std::optional<int64_t> open_descriptors;
  // Linux: the soft limit of open descriptors. Windows has none to speak of.
  std::optional<int64_t> max_descriptors;
  // The process's threads (Windows only: the Linux exposition has no such
  // figure).
  std::optional<int64_t> threads;
};

// Reads the figures now. Safe from any thread.
ProcessFigures ReadProcessFigures();

}  // namespace talvoro::platform
