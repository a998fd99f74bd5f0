// The platform interface: everything that differs between operating systems
// lives behind these few functions. platform-posix.cc implements them for
// Linux and the other POSIX systems, platform-win32.cc for Windows.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::platform {

// The descriptors of standard output and standard error, for WriteAll.
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// Conventional lower-case names of the system and processor the binary is
// built for, as reported to the API server ("linux", "windows", "amd64").
std::string_view OSName();
std::string_view ArchName();

// Number of logical processors this process may run on (its CPU affinity),
// falling back to the system's count when the affinity cannot be read.
// Always at least 1.
int UsableCPUs();

// Value of an environment variable; nullopt when it is not set. On Windows
// the name is matched without regard to case, as the system does, and the
// value comes as UTF-8.
std::optional<std::string> GetEnv(const char* name);

// Finds a program by name in the directories of PATH, in order, without
// running it. Relative entries (and the empty entry, meaning the current
// directory) are skipped, so a program found only there counts as not found.
// Returns the absolute path of the first executable regular file. On Windows
// PATH is separated by ';' and the name is tried with each extension of
// PATHEXT (".COM;.EXE;.BAT;.CMD" when unset), "docker" as "docker.exe".
std::optional<std::string> LookPath(std::string_view name);

// The owner's choice of one program's absolute path (start's --docker):
// from now on LookPath and LookPathProgram give path for name, if it is a
// regular file, and never search PATH for it. Call before any thread
// looks programs up.
void PinProgram(std::string_view name, std::string path);

// A program that LookPath found but passed over, and why.
struct SkippedProgram {
  std::string path;
  std::string reason;
};

// What LookPath passed over while it looked for name (PATH as it is now):
// on Windows, when the process runs as a service, a program that anyone but
// an administrator could have put there or could change
// (CheckTrustedProgram in trusted_path.h) is never taken, and the search
// goes on. Empty on POSIX and for a console program.
std::vector<SkippedProgram> SkippedPrograms(std::string_view name);

// LookPath for a program to start: on Windows a batch file (.bat, .cmd),
// which is never started, is passed over for a program of that name later
// on PATH; nullopt when there is none. POSIX: LookPath.
std::optional<std::string> LookPathProgram(std::string_view name);

// Reads a whole file. The error reads "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Writes all of data to the descriptor fd, continuing after short writes and
// interrupted calls, byte for byte (on Windows not through the C runtime's
// text mode, so "\n" stays a line feed). The error reads "write: <reason>".
Status WriteAll(int fd, std::string_view data);

// Replaces the file at path with data so that a crash or a full disk never
// leaves a shortened file: the data go to a temporary file in the same
// directory, are flushed to disk, and the temporary file is renamed over the
// target. A symbolic link at path is written through: its final target is
// replaced and the link stays. A new file gets the permission bits new_mode;
// an existing file keeps its own, and its owner and group (when they cannot
// be kept, the file is not replaced and the error reads "chown <path>:
// <reason>"). A hard link to the old file keeps the old contents.
// On Windows, where the bits mean nothing, a new file gets an access list
// of its own instead (not inherited from the directory) that lets in only
// its owner, SYSTEM and the Administrators; an existing file keeps its
// access list.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned new_mode = 0600);

// The local time of t (as localtime_r gives it); nullopt when the system
// cannot convert it.
std::optional<std::tm> LocalTime(std::time_t t);

// The UTC time of t (as gmtime_r gives it); nullopt when the system cannot
// convert it.
std::optional<std::tm> UTCTime(std::time_t t);

}  // namespace talvoro::platform
