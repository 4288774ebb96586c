#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Stops the daemon in five phases that share one time budget. A phase that fails or runs out of time says so in the
/// log, and the next one runs. Fails when the journals did not stop cleanly, since records may then be missing.
Task<Result<>> shutdown_phases(Duration budget, Daemon* daemon);

}  // namespace kelvaron::kelvarond
