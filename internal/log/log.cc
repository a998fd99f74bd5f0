#include "internal/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "internal/platform/platform.h"
#include "internal/platform/service.h"

namespace talvoro::logging {
namespace {

// Ready for a line logged from another static initialiser or from a thread
// still running at exit: the descriptor is constant-initialised, the lock
// made on first use and never destroyed (a mutex cannot be constant-
// initialised everywhere: MinGW's is not).
std::mutex& OutputMu() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}
constinit int output_fd = platform::kStderrFd;  // guarded by OutputMu()

std::string FormatLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  char stamp[32] = "0000/00/00 00:00:00 ";
  if (const auto local = platform::LocalTime(now)) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &*local);
  }
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

// The whole line goes out under the lock, a short write (a pipe that is
// nearly full) continued rather than dropped, so lines never interleave.
// Errors are ignored: there is nowhere left to report them. A service has
// no standard error: its lines go to the system's log instead.
void Print(std::string_view message) {
  const std::string line = FormatLine(message);
  std::lock_guard<std::mutex> lock(OutputMu());
  if (platform::WriteServiceLog(line, platform::LogLineKind::kInfo)) return;
  (void)platform::WriteAll(output_fd, line);
}

void Fatal(std::string_view message) {
  const std::string line = FormatLine(message);
  // The lock is never released: the fatal line is the last one any thread
  // gets out.
  OutputMu().lock();
  if (!platform::WriteServiceLog(line, platform::LogLineKind::kError)) {
    (void)platform::WriteAll(output_fd, line);
  }
  // A service's manager is told it stopped, with this status as its error.
  platform::Exit(1);
}

void SetOutputFdForTest(int fd) {
  std::lock_guard<std::mutex> lock(OutputMu());
  output_fd = fd;
}

}  // namespace talvoro::logging
