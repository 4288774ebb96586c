#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Starts the tasks that belong to the daemon itself. They end when its shutdown token fires.
void start_background_tasks(Daemon& daemon);

/// Arms a fresh 100 ms timer after each measurement and records how late it fired, so a late turn is reported once and
/// never caught up on.
Task<> event_loop_lag_probe(ShutdownToken stop);

}  // namespace kelvaron::kelvarond
