#pragma once

#include "kelvarond/daemon.h"

namespace kelvaron::kelvarond {

/// Loads the endpoints, recordings and routes that the database holds, and starts the call controller with them.
Task<Result<>> start_controller(Daemon* daemon);

}  // namespace kelvaron::kelvarond
