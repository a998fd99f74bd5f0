// The stop signals on Windows: the console's control events, caught by a
// handler that the system runs on a thread of its own, which queues the
// event's number for Wait.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/signals.h"
#include "internal/platform/signals_win32.h"
#include "internal/platform/win_util.h"

namespace talvoro::platform {
namespace {

// The C runtime's numbers (signal.h): Ctrl-Break has one of its own.
constexpr int kSigInt = 2;
constexpr int kSigBreak = 21;
constexpr int kSigTerm = 15;

// What the handler and Wait share. Made once and never destroyed: the
// system may run the handler on its thread while the process ends.
struct Shared {
  std::mutex mu;
  std::condition_variable arrived;
  std::condition_variable finished;
  std::deque<int> queue;   // guarded by mu
  bool listening = false;  // guarded by mu: a StopSignals object exists
  bool service = false;    // guarded by mu: EnterServiceMode was called
  bool service_stop = false;  // guarded by mu: DeliverServiceStop was
};

Shared& State() {
  static Shared* shared = new Shared;
  return *shared;
}

// Queues sig for Wait when a StopSignals object listens; s.mu held.
void Queue(Shared& s, int sig) {
  if (!s.listening) return;
  s.queue.push_back(sig);
  s.arrived.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Shared& s = State();
  std::unique_lock lock(s.mu);
  const win::ConsoleEventAction action =
      win::ConsoleEventActionFor(event, s.service, s.service_stop);
  if (!action.handled) return FALSE;
  if (action.sig != 0) Queue(s, action.sig);
  if (!action.hold) return TRUE;
  // Returning would end the process at once: the stop runs to its end
  // first (the object's destruction says it did), after which the process
  // ends by itself, or the system ends it when its limit runs out.
  s.finished.wait(lock, [&] { return !s.listening; });
  lock.unlock();
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

win::ConsoleEventAction win::ConsoleEventActionFor(unsigned long event, bool service,
                                                   bool service_stop_delivered) {
  switch (event) {
    case CTRL_C_EVENT:
      return {true, kSigInt, false};
    case CTRL_BREAK_EVENT:
      return {true, kSigBreak, false};
    case CTRL_LOGOFF_EVENT:
      if (service) return {true, 0, false};
      return {true, kSigTerm, true};
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (service && service_stop_delivered) return {true, 0, true};
      return {true, kSigTerm, true};
    default:
      return {};
  }
}

void win::DeliverServiceStop() {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  s.service_stop = true;
  Queue(s, kSigTerm);
}

void win::EnterServiceMode() {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  s.service = true;
}

struct StopSignals::Channel {};

StopSignals::StopSignals(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

std::string SignalName(int sig) {
  if (sig == kSigTerm) return "SIGTERM";
  if (sig == kSigInt) return "SIGINT";
  if (sig == kSigBreak) return "SIGBREAK";
  return "signal " + std::to_string(sig);
}

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  std::unique_ptr<StopSignals> s(new StopSignals(std::make_unique<Channel>()));
  {
    Shared& shared = State();
    std::lock_guard lock(shared.mu);
    shared.queue.clear();
    shared.listening = true;
  }
  if (!::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    return Fail("SetConsoleCtrlHandler: " + win::Reason(::GetLastError()));
  }
  return s;
}

StopSignals::~StopSignals() {
  // The handler stays: an event from here on is ignored rather than ending
  // the process half-way through its own ending.
  Shared& s = State();
  std::lock_guard lock(s.mu);
  s.listening = false;
  s.queue.clear();
  s.finished.notify_all();
}

int StopSignals::Wait(std::chrono::steady_clock::time_point until) {
  Shared& s = State();
  std::unique_lock lock(s.mu);
  if (!s.arrived.wait_until(lock, until, [&] { return !s.queue.empty(); })) return 0;
  const int sig = s.queue.front();
  s.queue.pop_front();
  return sig;
}

namespace {

// What the service's control handler and OwnerRequests::Wait share; made
// once and never destroyed, as the stop's.
struct Requests {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<OwnerRequest> queue;  // guarded by mu
  bool listening = false;          // guarded by mu
  bool closed = false;             // guarded by mu
};

Requests& RequestState() {
  static Requests* requests = new Requests;
  return *requests;
}

}  // namespace

bool win::DeliverServiceRequest(OwnerRequest request) {
  Requests& r = RequestState();
  std::lock_guard lock(r.mu);
  if (!r.listening || r.closed) return false;
  // Reloads asked for while one waits count once.
  if (request == OwnerRequest::kReload) {
    for (const OwnerRequest queued : r.queue) {
      if (queued == OwnerRequest::kReload) return true;
    }
  }
  r.queue.push_back(request);
  r.arrived.notify_all();
  return true;
}

struct OwnerRequests::Channel {};

OwnerRequests::OwnerRequests(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

Result<std::unique_ptr<OwnerRequests>> OwnerRequests::Install() {
  Requests& r = RequestState();
  std::lock_guard lock(r.mu);
  r.queue.clear();
  r.listening = true;
  r.closed = false;
  return std::unique_ptr<OwnerRequests>(new OwnerRequests(std::make_unique<Channel>()));
}

OwnerRequests::~OwnerRequests() {
  Requests& r = RequestState();
  std::lock_guard lock(r.mu);
  r.listening = false;
  r.queue.clear();
  r.arrived.notify_all();
}

void OwnerRequests::Close() {
  Requests& r = RequestState();
  std::lock_guard lock(r.mu);
  r.closed = true;
  r.arrived.notify_all();
}

std::optional<OwnerRequest> OwnerRequests::Wait(std::chrono::steady_clock::time_point until) {
  Requests& r = RequestState();
  std::unique_lock lock(r.mu);
  const auto ready = [&] { return r.closed || !r.queue.empty(); };
  if (until == std::chrono::steady_clock::time_point::max()) {
    r.arrived.wait(lock, ready);
  } else if (!r.arrived.wait_until(lock, until, ready)) {
    return std::nullopt;
  }
  if (r.closed) return std::nullopt;
  const OwnerRequest request = r.queue.front();
  r.queue.pop_front();
  return request;
}

}  // namespace talvoro::platform
