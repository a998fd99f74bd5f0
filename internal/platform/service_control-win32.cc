// Test program for service_owner_win32_test.sh: sends one control to a
// service through the service manager, as the Services console does for
// Pause and Resume (Wine's sc has no pause or continue).
//
//   service_control NAME pause|continue|paramchange
//
// Prints "sent" and ends with 0 when the manager took the control, else
// the manager's reason and 1.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/win_util.h"

int main(int argc, char** argv) {
  using namespace talvoro::platform;
  if (argc != 3) return 2;
  const std::string_view what = argv[2];
  DWORD control = 0;
  if (what == "pause") {
    control = SERVICE_CONTROL_PAUSE;
  } else if (what == "continue") {
    control = SERVICE_CONTROL_CONTINUE;
  } else if (what == "paramchange") {
    control = SERVICE_CONTROL_PARAMCHANGE;
  } else {
    return 2;
  }
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    std::printf("OpenSCManagerW: %s\n", win::Reason(::GetLastError()).c_str());
    return 1;
  }
  SC_HANDLE svc = ::OpenServiceW(scm, win::Widen(argv[1]).c_str(),
                                 SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  int status = 0;
  if (svc == nullptr) {
    std::printf("OpenServiceW: %s\n", win::Reason(::GetLastError()).c_str());
    status = 1;
  } else {
    SERVICE_STATUS st{};
    if (::ControlService(svc, control, &st)) {
      std::printf("sent\n");
    } else {
      std::printf("ControlService: %s\n", win::Reason(::GetLastError()).c_str());
      status = 1;
    }
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return status;
}
