// The few system calls the unit tests make themselves, for both systems:
// the environment (setenv has no Windows counterpart of that name, and the
// C runtime's copy must change with it, since getenv and tzset read that
// copy), and an anonymous pipe read and closed by descriptor. test_os-posix.cc
// and test_os-win32.cc implement them.
#pragma once

#include <cstddef>
#include <string>

namespace talvoro::testing {

// Sets or removes an environment variable of this process. Not thread-safe.
void SetEnvVar(const std::string& name, const std::string& value);
void UnsetEnvVar(const std::string& name);

// Makes the C runtime read TZ again (tzset), after SetEnvVar("TZ", ...).
void ReloadTimeZone();

// An anonymous pipe: fds[0] the end to read, fds[1] the end to write, both
// in binary mode. False when the system refuses.
bool MakePipe(int fds[2]);

// One read of at most size bytes: the count, 0 at the end, -1 on an error.
long ReadFd(int fd, char* buf, std::size_t size);

void CloseFd(int fd);

}  // namespace talvoro::testing
