// What the service layer (service-win32.cc) adds to the stop signals of
// signals-win32.cc. Windows only.
#pragma once

#include "internal/platform/signals.h"

namespace talvoro::platform::win {

// The service manager's Stop, Shutdown or Preshutdown: delivered to
// StopSignals::Wait as SIGTERM, as a console's close is, but without holding
// the caller: the manager's dispatcher needs its answer at once, and the
// service's process ends only after it told the manager it stopped. Dropped
// when no StopSignals object exists.
void DeliverServiceStop();

// The manager's Pause, Continue and parameter change, for OwnerRequests::
// Wait. False (dropped) when no OwnerRequests object exists.
bool DeliverServiceRequest(OwnerRequest request);

// From now on the process runs as a service (service-win32.cc says so
// before the program's body runs): the console events it still receives
// mean other things (ConsoleEventAction).
void EnterServiceMode();

// What the handler does with one console control event.
struct ConsoleEventAction {
  bool handled = false;  // false: not ours, the next handler decides
  int sig = 0;           // the stop signal queued for Wait, 0 for none
  bool hold = false;     // the process ends once the handler returns: wait
                         // for the stop to finish first
};

// The action for event (CTRL_C_EVENT, ...) by mode:
// - Ctrl-C is SIGINT, Ctrl-Break SIGBREAK, in either mode.
// - A console program: closing the console, signing out and shutting down
//   are SIGTERM, held.
// - A service: a sign-out is any user's, never the service's end: ignored
//   (handled, so that no default handler ends the process). The console's
//   close and shut-down are SIGTERM, held, unless the manager's stop (Stop,
//   Shutdown, Preshutdown) came first: then they are the same stop, held,
//   and no second signal (which would end the running jobs at once).
// (Windows calls the handler for neither sign-out nor shut-down in a
// process that loads user32.dll, as this program does through its
// libraries; the mapping holds for whatever it does deliver.)
ConsoleEventAction ConsoleEventActionFor(unsigned long event, bool service,
                                         bool service_stop_delivered);

}  // namespace talvoro::platform::win
