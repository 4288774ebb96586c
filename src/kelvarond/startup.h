#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Builds and wires the components one after the other. After a failure, whose text names the step, what was already
/// started is not stopped in order: it ends with the process.
Task<Result<>> start_up(Daemon* daemon);

}  // namespace kelvaron::kelvarond
