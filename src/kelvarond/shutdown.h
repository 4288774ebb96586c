#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Stops the daemon in five phases that share one time budget, less a tenth of it (at most 2 s) kept for the teardown
/// that follows. The last phase, the journals', is kept a fifth of what the phases share (at most 2 s) however long the
/// others take. A phase that fails or runs out of time says so in the log, and the next one runs. Fails when the
/// journals did not stop cleanly, since records may then be missing.
Task<Result<>> shutdown_phases(Duration budget, Daemon* daemon);

}  // namespace kelvaron::kelvarond
