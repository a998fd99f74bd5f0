// Running under the system's service manager. On Windows that is the
// Service Control Manager, which starts the program with no console and
// talks to it through a dispatcher of its own; notify.h's notices become the
// service's states there. On Linux systemd runs the program as the console
// program it is (notify.h tells it what it needs), so nothing here applies:
// the process is never a service, and Exit is std::_Exit.
#pragma once

#include <functional>
#include <string_view>

#include "internal/errors/error.h"

namespace talvoro::platform {

// When the service manager started this process, runs body as its service
// and returns true once it is over (the manager told it stopped); body runs
// on a thread of the manager's dispatcher, which holds the calling thread
// meanwhile. When the process was not started by the manager (a console, a
// script, systemd), returns false at once and body has not run: the caller
// runs it as it always does. Called once, from main's thread, before any
// other thread exists.
//
// The service runs in %ProgramData%\talvoro-node, the folder the
// installer made for its configuration and work (as systemd's unit gives
// the node its own working directory), rather than in the system folder
// the manager starts it in; where that folder is missing it stays there.
//
// As a service, the manager's Stop, Shutdown and Preshutdown reach the
// program as SIGTERM through signals.h, so its orderly stop is the one a
// console's close starts; the log's lines go to the system's log
// (WriteServiceLog); and the service counts as starting until
// NotifyStarted (notify.h).
Result<bool> RunAsService(const std::function<void()>& body);

// Whether body of RunAsService is running, that is, the process is a
// service.
bool RunningAsService();

// Ends the process at once with status, as std::_Exit does (no clean-up
// runs). A service first tells the manager it stopped: status 0 as an
// orderly stop, any other as the service's own error code, which the
// manager shows (`sc query`: SERVICE_EXIT_CODE).
[[noreturn]] void Exit(int status);

// How a log line reads in the system's log.
enum class LogLineKind { kInfo, kError };

// Writes one log line to the system's log when the process runs as a
// service (Windows: one event in the Application log, source
// "talvoro-node", the line's text without its final line feed) and returns
// true; returns false, writing nothing, when it does not run as one.
bool WriteServiceLog(std::string_view line, LogLineKind kind);

}  // namespace talvoro::platform
