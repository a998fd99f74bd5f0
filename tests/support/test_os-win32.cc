#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/test_os.h"

namespace talvoro::testing {

// _putenv_s changes the C runtime's copy of the environment (what getenv
// and _tzset read) and the process's own, which programs started later
// inherit.
void SetEnvVar(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable.
void UnsetEnvVar(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

void ReloadTimeZone() { ::_tzset(); }

// Binary, so that the C runtime never turns "\n" into "\r\n" on the way.
// The size is a hint for the system's buffer; writers block when it is full.
bool MakePipe(int fds[2]) { return ::_pipe(fds, 64 * 1024, _O_BINARY) == 0; }

long ReadFd(int fd, char* buf, std::size_t size) {
  return ::_read(fd, buf, static_cast<unsigned>(size));
}

void CloseFd(int fd) { ::_close(fd); }

}  // namespace talvoro::testing
