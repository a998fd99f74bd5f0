// Test program for service_win32_test.sh: uses the service layer the way
// `start` does, and writes what it saw, one line at a time, to the file
// after --record (a service has no standard output to read).
//
//   service_probe --record FILE [--name SERVICE] [--fail | --wedge | --owner]
//   service_probe --event-log
//
// Started from a console it records "console" and whether log lines would
// go to the event log, and whether it has a watchdog, and ends with 0; with
// --event-log it reports two lines to the event log directly (an
// information and an error event). Started by the service manager it
// records "service", then with --fail ends as a configuration that cannot
// be loaded does (a fatal log line); without, it reports itself running,
// pings the watchdog as `start` does while its loops live and waits for
// its stop signal (at most 120 s) and records it, says it is stopping,
// records the state the manager then shows for SERVICE, outlasts the
// watchdog's limit without pings (the stop has switched it off), and ends as
// an orderly stop does. With --wedge it pings three times and then no more,
// as `start` once its loops are wedged, and records it if it is still there
// 120 s later. With --owner it takes the owner's requests instead of pinging
// while it runs: each is recorded ("request pause", "request continue",
// "request reload"), a pause or continue is answered as `start` answers one
// that took effect (NotifyPaused), and the state the manager then shows is
// recorded.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.h"
#include "internal/platform/event_log_win32.h"
#include "internal/platform/notify.h"
#include "internal/platform/service.h"
#include "internal/platform/signals.h"
#include "internal/platform/win_util.h"

namespace {

using namespace talvoro::platform;

std::string record_path;

void Record(const std::string& line) {
  if (std::FILE* f = std::fopen(record_path.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string ManagerState(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return "OpenSCManagerW: " + win::Reason(::GetLastError());
  SC_HANDLE svc = ::OpenServiceW(scm, win::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  std::string out;
  SERVICE_STATUS st{};
  if (svc == nullptr) {
    out = "OpenServiceW: " + win::Reason(::GetLastError());
  } else if (!::QueryServiceStatus(svc, &st)) {
    out = "QueryServiceStatus: " + win::Reason(::GetLastError());
  } else {
    out = std::to_string(st.dwCurrentState);
  }
  if (svc != nullptr) ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return out;
}

// The owner's requests until the stop signal (at most 120 s).
int OwnerRequestsUntilStop(const std::string& name, StopSignals& signals) {
  auto requests = OwnerRequests::Install();
  if (!requests) {
    Record(requests.error().message());
    Exit(3);
  }
  NotifyStarted();
  Record("running: state " + ManagerState(name));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    if (const int sig = signals.Wait(std::chrono::steady_clock::now()); sig != 0) return sig;
    const auto request =
        (*requests)->Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (!request) continue;
    switch (*request) {
      case OwnerRequest::kPause:
        Record("request pause: state " + ManagerState(name));
        NotifyPaused(true);
        Record("paused: state " + ManagerState(name));
        break;
      case OwnerRequest::kContinue:
        Record("request continue: state " + ManagerState(name));
        NotifyPaused(false);
        Record("continued: state " + ManagerState(name));
        break;
      case OwnerRequest::kReload:
        Record("request reload");
        break;
    }
  }
  return 0;
}

void Ping() { Notify("WATCHDOG=1"); }

void Body(const std::string& name, bool fail, bool wedge, bool owner) {
  Record(RunningAsService() ? "service" : "not a service inside the body");
  wchar_t cwd[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  Record("in " + win::Narrow(std::wstring_view(cwd, n < MAX_PATH ? n : 0)));
  Record(std::string("event log: ") +
         (WriteServiceLog("service_probe: a line\n", LogLineKind::kInfo) ? "yes" : "no"));
  if (fail) talvoro::logging::Fatal("config: cannot read talvoro-node.yaml");
  auto signals = StopSignals::Install();
  if (!signals) {
    Record(signals.error().message());
    Exit(3);
  }
  Notify("READY=1");
  int sig = 0;
  if (owner) {
    sig = OwnerRequestsUntilStop(name, **signals);
  } else {
    NotifyStarted();
    Record("running: state " + ManagerState(name));
    const auto interval = WatchdogInterval();
    Record("watchdog: " + std::to_string(interval.count() / 1000) + " ms");
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 3);
    if (wedge) {
      for (int i = 0; i < 3; ++i) {
        Ping();
        ::Sleep(static_cast<DWORD>(every.count()));
      }
      Record("wedged");
      ::Sleep(120'000);
      Record("still running 120 s after the last ping");
      Exit(4);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sig == 0 && std::chrono::steady_clock::now() < until) {
      Ping();
      sig = (*signals)->Wait(std::chrono::steady_clock::now() + every);
    }
  }
  Record("signal " + (sig == 0 ? std::string("none") : SignalName(sig)));
  Notify("STOPPING=1\nSTATUS=Stopping");
  Record("stopping: state " + ManagerState(name));
  // Longer than the watchdog lets a service go without a ping.
  ::Sleep(8'000);
  talvoro::logging::Print("stopped");
  Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "talvoro-probe";
  bool fail = false;
  bool wedge = false;
  bool owner = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--record" && i + 1 < args.size()) record_path = args[++i];
    if (args[i] == "--name" && i + 1 < args.size()) name = args[++i];
    if (args[i] == "--fail") fail = true;
    if (args[i] == "--wedge") wedge = true;
    if (args[i] == "--owner") owner = true;
    if (args[i] == "--event-log") {
      auto log = win::EventLog::Open(L"talvoro-node");
      if (!log) return 1;
      const bool ok =
          (*log)->Report(EVENTLOG_INFORMATION_TYPE, "2026/12/15 06:00:00 one line \xE2\x80\x94 \"quoted\"\n") &&
          (*log)->Report(EVENTLOG_ERROR_TYPE, "2026/12/15 06:00:01 config: cannot read it\n");
      return ok ? 0 : 1;
    }
  }
  if (record_path.empty()) return 2;
  auto ran = RunAsService([&] { Body(name, fail, wedge, owner); });
  if (!ran) {
    Record(ran.error().message());
    return 1;
  }
  if (!*ran) {
    Record("console");
    Record(std::string("event log: ") +
           (WriteServiceLog("service_probe: a line\n", LogLineKind::kInfo) ? "yes" : "no"));
    Record("watchdog: " + std::to_string(WatchdogInterval().count() / 1000) + " ms");
  }
  return 0;
}
