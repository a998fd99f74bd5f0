// What a process holds, read from /proc: open descriptors, threads, and the
// children it started. Fault tests compare the counts before and after a
// fault to show that nothing was leaked; pid 0 stands for the calling
// process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace talvoro::testing {

inline std::string ProcDir(pid_t pid) {
  return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// Entries of a /proc directory; 0 when it cannot be read (the process is
// gone). The descriptor that reads /proc/self/fd is counted too, the same
// way every time.
inline std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

inline std::size_t OpenFds(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/fd"); }
inline std::size_t Threads(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/task"); }

// "fd -> target" for every open descriptor, sorted: what a leak message
// shows.
inline std::vector<std::string> OpenFdTargets(pid_t pid = 0) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ProcDir(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;  // the descriptor may close meanwhile
    fds.push_back(it->path().filename().string() + " -> " +
                  std::filesystem::read_symlink(it->path(), link_ec).string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The command line of a process, its arguments joined by single blanks.
inline std::string CommandLine(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string line = s.str();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The live children of parent (the caller when 0) whose command line
// contains needle.
inline std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& needle) {
  if (parent == 0) parent = ::getpid();
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (CommandLine(pid).find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

}  // namespace talvoro::testing
