// The program as a service of the Service Control Manager (service.h), and
// the manager's side of notify.h.
//
// Detection: the manager starts a service's process itself, so a process
// whose parent is the manager's services.exe runs as a service, and the
// dispatcher's connection then confirms it (a program that merely calls
// itself services.exe fails that, and the process runs as from a console).
// Asking the process list is one system call with no side effect, and needs
// no access to services.exe (which an ordinary account cannot open). The
// dispatcher alone would tell too (it fails to connect from a console), but
// only by being started from every console run. Windows runs services in
// session 0, but that is not asked: Wine runs every process in session 1.
#include <windows.h>
#include <shlobj.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/platform/event_log_win32.h"
#include "internal/platform/notify.h"
#include "internal/platform/console.h"
#include "internal/platform/service.h"
#include "internal/platform/signals_win32.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

// The name the dispatcher is given; a service of its own process is run
// whatever name it was installed under (ServiceMain's first argument).
constexpr wchar_t kServiceName[] = L"talvoro-node";
// The event source of the service's log lines.
constexpr wchar_t kEventSource[] = L"talvoro-node";
// The service's folder under %ProgramData%: its current directory.
constexpr wchar_t kDataFolder[] = L"talvoro-node";

// While starting or stopping, the manager hears of progress this often and
// is told to expect the next word within kPendingHint. Both steps are
// bounded by the program itself (the start-up sweep, the stop's grace and
// ending wait), so the progress is that of a process that is alive.
constexpr std::chrono::seconds kProgressEvery{3};
constexpr DWORD kPendingHintMs = 10'000;

// The watchdog the service keeps on itself, as systemd keeps one on the
// Linux service: `start` pings it ("WATCHDOG=1") every third of
// kWatchdogInterval while its loops show signs of life, and stops pinging
// once they have shown none for its limit (60 s). The watchdog looks every
// kWatchdogLook; after kWatchdogMisses looks in a row without a ping the
// service ends itself (counted in looks, not by the clock, so that a
// machine that slept does not end a service that had no chance to ping).
constexpr std::chrono::seconds kWatchdogInterval{3};
constexpr std::chrono::seconds kWatchdogLook{1};
constexpr int kWatchdogMisses = 5;
// The process's exit code then: ERROR_TIMEOUT, "This operation returned
// because the timeout period expired".
constexpr UINT kWedgedExitCode = ERROR_TIMEOUT;

// What the dispatcher's threads, the control handler and the program
// share. Made once and never destroyed: Exit reports through it while
// other threads still run.
struct Shared {
  std::mutex mu;
  std::condition_variable changed;
  SERVICE_STATUS_HANDLE handle = nullptr;  // guarded by mu
  SERVICE_STATUS status{};                 // guarded by mu
  std::unique_ptr<win::EventLog> log;      // guarded by mu; set before body runs
  const std::function<void()>* body = nullptr;
  std::atomic<bool> service{false};
  std::atomic<bool> exiting{false};
  std::atomic<std::uint64_t> pings{0};  // WATCHDOG=1 notices so far
  std::once_flag watchdog;               // started with the first ping
  // Set with the stop, whose own bounds take over (and after which the
  // program pings no more).
  std::atomic<bool> watchdog_off{false};
};

Shared& State() {
  static Shared* shared = new Shared;
  return *shared;
}

bool Pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

// A service that runs, pauses or is paused takes every control; one that
// starts or stops none.
bool TakesControls(DWORD state) {
  return state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING ||
         state == SERVICE_CONTINUE_PENDING;
}

// Tells the manager the new state; s.mu held. A failure is ignored: there
// is no one else to tell.
void Report(Shared& s, DWORD state, DWORD win32_exit = NO_ERROR, DWORD own_exit = 0) {
  if (s.handle == nullptr) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted =
      TakesControls(state) ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                 SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                 SERVICE_ACCEPT_PARAMCHANGE
                           : 0;
  s.status.dwWin32ExitCode = win32_exit;
  s.status.dwServiceSpecificExitCode = own_exit;
  s.status.dwCheckPoint = Pending(state) ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWaitHint = Pending(state) ? kPendingHintMs : 0;
  (void)::SetServiceStatus(s.handle, &s.status);
  s.changed.notify_all();
}

// Stop, Shutdown and Preshutdown are the orderly stop: stop-pending at
// once, and SIGTERM for the program, whose stop runs as from a console.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      Shared& s = State();
      {
        std::lock_guard lock(s.mu);
        if (!TakesControls(s.status.dwCurrentState)) return NO_ERROR;
        Report(s, SERVICE_STOP_PENDING);
      }
      win::DeliverServiceStop();
      return NO_ERROR;
    }
    // The owner's pause: pending until the program says it took effect
    // (NotifyPaused).
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: {
      const bool pause = control == SERVICE_CONTROL_PAUSE;
      Shared& s = State();
      std::lock_guard lock(s.mu);
      if (!TakesControls(s.status.dwCurrentState)) return NO_ERROR;
      if (!win::DeliverServiceRequest(pause ? OwnerRequest::kPause : OwnerRequest::kContinue)) {
        return ERROR_CALL_NOT_IMPLEMENTED;
      }
      Report(s, pause ? SERVICE_PAUSE_PENDING : SERVICE_CONTINUE_PENDING);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_PARAMCHANGE:
      return win::DeliverServiceRequest(OwnerRequest::kReload) ? NO_ERROR
                                                               : ERROR_CALL_NOT_IMPLEMENTED;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Progress while starting or stopping, until the service stopped.
void ReportProgress(Shared& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    s.changed.wait_for(lock, kProgressEvery);
    const DWORD state = s.status.dwCurrentState;
    if (state == SERVICE_STOPPED) return;
    if (Pending(state)) Report(s, state);
  }
}

// Makes %ProgramData%\talvoro-node the current directory; a failure leaves
// the one the manager gave. Asked of the shell: a service's environment
// need not name ProgramData (Wine's does not).
void EnterDataFolder() {
  wchar_t buf[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf))) {
    return;
  }
  const std::wstring dir = std::wstring(buf) + L"\\" + kDataFolder;
  (void)::SetCurrentDirectoryW(dir.c_str());
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  Shared& s = State();
  const wchar_t* name = argc > 0 && argv[0] != nullptr ? argv[0] : kServiceName;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name, &OnControl, nullptr);
  if (handle == nullptr) return;  // nothing to report to; the dispatcher ends
  {
    std::lock_guard lock(s.mu);
    s.handle = handle;
    // Without a log the lines are lost, as those of a console program
    // whose standard error is closed.
    if (auto log = win::EventLog::Open(kEventSource)) s.log = std::move(*log);
    Report(s, SERVICE_START_PENDING);
  }
  EnterDataFolder();
  s.service = true;
  win::EnterServiceMode();
  std::thread progress([&s] { ReportProgress(s); });
  (*s.body)();
  // The body ended without Exit: an orderly end.
  {
    std::lock_guard lock(s.mu);
    Report(s, SERVICE_STOPPED);
  }
  progress.join();
}

// Ends the service once `start` stops pinging: the way the manager sees a
// service crash, the process gone while the service counts as running, so
// that its recovery (the installer's `sc failure`: a restart a minute
// later) brings the node back. Nothing is reported first: a service that
// reports itself stopped, even with an error, counts as stopped on purpose
// and is not restarted, and a wedged thread may hold the lock that the
// report takes.
void RunWatchdog(Shared& s) {
  std::uint64_t seen = s.pings.load();
  for (int misses = 0; misses < kWatchdogMisses;) {
    std::this_thread::sleep_for(kWatchdogLook);
    if (s.watchdog_off) return;
    const std::uint64_t now = s.pings.load();
    misses = now == seen ? misses + 1 : 0;
    seen = now;
  }
  // Held from here on: nothing reports after this.
  if (s.mu.try_lock() && s.log) {
    (void)s.log->Report(EVENTLOG_ERROR_TYPE,
                        "watchdog: the node's loops showed no sign of life for too long; "
                        "ending the service for the service manager to restart it");
  }
  ::TerminateProcess(::GetCurrentProcess(), kWedgedExitCode);
}

// Whether the parent of this process is the manager's services.exe,
// started before this process (so not a later process that got
// the number of a parent that has ended).
bool StartedByServiceManager() {
  std::vector<unsigned char> buf(256 * 1024);
  NTSTATUS status;
  for (;;) {
    ULONG needed = 0;
    status = ::NtQuerySystemInformation(SystemProcessInformation, buf.data(),
                                        static_cast<ULONG>(buf.size()), &needed);
    constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
    if (status != kInfoLengthMismatch || buf.size() >= (64u << 20)) break;
    buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 64 * 1024));
  }
  if (status < 0) return false;

  const auto self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::GetCurrentProcessId()));
  const SYSTEM_PROCESS_INFORMATION* own = nullptr;
  std::vector<const SYSTEM_PROCESS_INFORMATION*> all;
  for (std::size_t off = 0;;) {
    const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + off);
    all.push_back(p);
    if (p->UniqueProcessId == self) own = p;
    if (p->NextEntryOffset == 0) break;
    off += p->NextEntryOffset;
  }
  if (own == nullptr) return false;
  for (const auto* p : all) {
    if (p->UniqueProcessId != own->InheritedFromUniqueProcessId) continue;
    const std::wstring_view image(p->ImageName.Buffer, p->ImageName.Length / sizeof(wchar_t));
    return win::SameName(image, L"services.exe") && p->CreateTime.QuadPart <= own->CreateTime.QuadPart;
  }
  return false;
}

}  // namespace

Result<bool> RunAsService(const std::function<void()>& body) {
  if (!StartedByServiceManager()) return false;
  Shared& s = State();
  s.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), &ServiceMain},
                                  {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD err = ::GetLastError();
    // Started by services.exe, but not as its service.
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
    return Fail("StartServiceCtrlDispatcherW: " + win::Reason(err));
  }
  // The manager heard the service stopped. When Exit told it, the process
  // is ending on Exit's thread with Exit's status: not here a second time.
  if (s.exiting) ::Sleep(INFINITE);
  return true;
}

bool RunningAsService() { return State().service; }

void Exit(int status) {
  // The console is shared with the shell that started the program: its
  // code page goes back first, as a return from main would have it.
  RestoreConsole();
  Shared& s = State();
  if (s.service) {
    // Never released: the manager hears nothing after this.
    s.mu.lock();
    s.exiting = true;
    if (status == 0) {
      Report(s, SERVICE_STOPPED);
    } else {
      Report(s, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status));
    }
  }
  std::_Exit(status);
}

bool WriteServiceLog(std::string_view line, LogLineKind kind) {
  Shared& s = State();
  if (!s.service) return false;
  std::lock_guard lock(s.mu);
  if (s.log) {
    (void)s.log->Report(kind == LogLineKind::kError ? EVENTLOG_ERROR_TYPE
                                                    : EVENTLOG_INFORMATION_TYPE,
                        line);
  }
  return true;
}

// notify.h: stop-pending with the program's stop (when it did not come
// from the manager), running once started, and the service's own watchdog
// (RunWatchdog) from the first ping on; readiness has no counterpart here.
void Notify(const std::string& state) {
  Shared& s = State();
  if (!s.service) return;
  if (state == "WATCHDOG=1") {
    ++s.pings;
    std::call_once(s.watchdog, [&s] {
      // Without a thread there is no watchdog, as under a manager that
      // asked for none.
      try {
        std::thread([&s] { RunWatchdog(s); }).detach();
      } catch (const std::system_error&) {
      }
    });
    return;
  }
  if (state != "STOPPING=1" && state.rfind("STOPPING=1\n", 0) != 0) return;
  s.watchdog_off = true;
  std::lock_guard lock(s.mu);
  if (s.status.dwCurrentState == SERVICE_START_PENDING || TakesControls(s.status.dwCurrentState)) {
    Report(s, SERVICE_STOP_PENDING);
  }
}

void NotifyPaused(bool paused) {
  Shared& s = State();
  if (!s.service) return;
  std::lock_guard lock(s.mu);
  if (!TakesControls(s.status.dwCurrentState)) return;
  Report(s, paused ? SERVICE_PAUSED : SERVICE_RUNNING);
}

void NotifyStarted() {
  Shared& s = State();
  if (!s.service) return;
  std::lock_guard lock(s.mu);
  if (s.status.dwCurrentState == SERVICE_START_PENDING) Report(s, SERVICE_RUNNING);
}

// A service has the watchdog of RunWatchdog; a console program none.
std::chrono::microseconds WatchdogInterval() {
  if (!State().service) return std::chrono::microseconds(0);
  return kWatchdogInterval;
}

}  // namespace talvoro::platform
