// The process list and the processors' counters from /proc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/host_load.h"
#include "internal/platform/platform.h"

namespace talvoro::platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The executable's name as the process shows it: argv[0]'s file name, or
// comm for a process without arguments (a kernel thread, one that cleared
// them). Empty when the process is gone or hidden.
std::string programName(const std::string& pid_dir) {
  if (auto cmdline = ReadFile(pid_dir + "/cmdline"); cmdline && !cmdline->empty()) {
    std::string_view argv0(cmdline->c_str());  // up to its NUL
    const auto slash = argv0.find_last_of("/\\");
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    if (!argv0.empty()) return std::string(argv0);
  }
  if (auto comm = ReadFile(pid_dir + "/comm"); comm) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ProgramsRunning(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (names.empty()) return found;
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return Fail(Error(std::string("open /proc: ") + std::strerror(errno)));
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(proc.get())) {
    if (!allDigits(e->d_name) || self == e->d_name) continue;
    const std::string name = programName(std::string("/proc/") + e->d_name);
    if (name.empty()) continue;
    for (const auto& n : names) {
      if ((n == name || (name.size() == 15 && n.size() > 15 && n.compare(0, 15, name) == 0)) &&
          std::find(found.begin(), found.end(), n) == found.end()) {
        found.push_back(n);
      }
    }
    if (found.size() == names.size()) break;
  }
  // In the order the owner gave.
  std::vector<std::string> ordered;
  for (const auto& n : names) {
    if (std::find(found.begin(), found.end(), n) != found.end() &&
        std::find(ordered.begin(), ordered.end(), n) == ordered.end()) {
      ordered.push_back(n);
    }
  }
  return ordered;
}

Result<CpuTimes> SystemCpuTimes() {
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(std::move(text.error()));
  std::istringstream in(text->substr(0, text->find('\n')));
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  if (!in || label != "cpu") return Fail(Error("read /proc/stat: no cpu line"));
  const double tick = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const double busy = static_cast<double>(user + nice + system + irq + softirq + steal) * tick;
  return CpuTimes{busy, busy + static_cast<double>(idle + iowait) * tick};
}

}  // namespace talvoro::platform
