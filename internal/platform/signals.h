// The stop signals of a console program: SIGTERM (a service manager's stop)
// and SIGINT (the console's interrupt), caught instead of ending the process
// so that the program can stop in order.
//
// On Windows the console's control events stand for them: Ctrl-C is SIGINT
// (2); Ctrl-Break is SIGBREAK (21, the number the C runtime gives it);
// closing the console window, logging off and shutting down ask the program
// to end as a service manager's SIGTERM does, so they are SIGTERM (15) —
// but in a service a log-off is ignored and a shut-down after the manager's
// own stop is no second signal (signals_win32.h). Windows ends the process
// once the handler of one of these three returns, so it is held until the
// StopSignals object is destroyed (the stop done), or until the system's
// own limit (some seconds) runs out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace talvoro::platform {

class StopSignals {
 public:
  // Catches the signals from now on, for the life of the process: once
  // installed, they never again end it by themselves. One object per
  // process.
  static Result<std::unique_ptr<StopSignals>> Install();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Blocks until a signal not yet waited for has arrived (its number) or
  // until passes (0). Each arrival is reported once, in order.
  int Wait(std::chrono::steady_clock::time_point until);

 private:
  // What the system's handler and Wait share (per platform).
  struct Channel;
  explicit StopSignals(std::unique_ptr<Channel> channel);
  std::unique_ptr<Channel> channel_;
};

// What the owner asks of a running node besides the stop: read the
// configuration again (SIGHUP, which `systemctl reload` sends; on Windows
// the service's parameter-change control), and on Windows the service's
// Pause and Continue.
enum class OwnerRequest { kReload, kPause, kContinue };

class OwnerRequests {
 public:
  // Takes the requests from now on, for the life of the process: once
  // installed, SIGHUP no longer ends the process. One object per process.
  static Result<std::unique_ptr<OwnerRequests>> Install();
  OwnerRequests(const OwnerRequests&) = delete;
  OwnerRequests& operator=(const OwnerRequests&) = delete;
  ~OwnerRequests();

  // Blocks until a request not yet waited for has arrived, or until passes
  // or Close was called (nullopt). Reloads asked for while none was waited
  // for count once.
  std::optional<OwnerRequest> Wait(std::chrono::steady_clock::time_point until);
  // Ends every Wait, this one and every later one.
  void Close();

 private:
  struct Channel;
  explicit OwnerRequests(std::unique_ptr<Channel> channel);
  std::unique_ptr<Channel> channel_;
};

// The name of a number Wait returned: "SIGTERM", "SIGINT", on Windows also
// "SIGBREAK"; "signal N" for any other.
std::string SignalName(int sig);

}  // namespace talvoro::platform
