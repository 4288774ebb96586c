#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Starts the tasks that belong to the daemon itself. They end when its shutdown token fires.
void start_background_tasks(Daemon& daemon);

}  // namespace kelvaron::kelvarond
