#pragma once

#include "kelvarond/daemon.h"

// The HTTP server is the last thing to start and the first to stop.

namespace kelvaron::kelvarond {

void start_http_server(Daemon& daemon);

/// Waits for the shutdown token, or fires it if the server ends first. Fails if the server has.
Task<Result<>> wait_for_shutdown(Daemon* daemon);

/// Lets the requests under way finish within the budget, and drops the rest.
Task<> stop_http_server(Daemon* daemon, Duration budget);

}  // namespace kelvaron::kelvarond
