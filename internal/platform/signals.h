// The stop signals of a console program: SIGTERM (a service manager's stop)
// and SIGINT (the console's interrupt), caught instead of ending the process
// so that the program can stop in order.
#pragma once

#include <chrono>
#include <memory>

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
  StopSignals(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
};

}  // namespace talvoro::platform
