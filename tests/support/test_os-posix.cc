/*
 * Implements the test helpers as thin wrappers over POSIX calls, turning their results into the
 * header's types.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/test_os.h"

namespace talvoro::testing {

// The final 1 makes setenv replace an existing value.
void SetEnvVar(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvVar(const std::string& name) { ::unsetenv(name.c_str()); }

void ReloadTimeZone() { ::tzset(); }

bool MakePipe(int fds[2]) { return ::pipe(fds) == 0; }

long ReadFd(int fd, char* buf, std::size_t size) {
  return static_cast<long>(::read(fd, buf, size));
}

void CloseFd(int fd) { ::close(fd); }

}  // namespace talvoro::testing
