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

}  // namespace talvoro::platform::win
