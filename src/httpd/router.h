#pragma once

#include "httpd/app_state.h"
#include "httpd/layers.h"

namespace kelvaron::httpd {

/// Every route of the daemon, behind the layers.
[[nodiscard]] net::HttpHandler build_router(AppState state, ServerLimits limits);

}  // namespace kelvaron::httpd
