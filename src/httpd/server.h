#pragma once

#include <string>

#include "httpd/app_state.h"
#include "runtime/cancellation.h"

namespace kelvaron::httpd {

/// Serves the API until `shutdown` fires and the requests under way have been answered. The host is an IP literal,
/// in brackets if it is IPv6. Fails only before it has begun to serve.
Task<Result<>> serve(std::string host, uint16_t port, AppState state, runtime::CancellationToken shutdown);

}  // namespace kelvaron::httpd
