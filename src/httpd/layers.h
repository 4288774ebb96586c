#pragma once

#include "base/time.h"
#include "net/http_server.h"

namespace kelvaron::httpd {

struct ServerLimits {
  size_t max_in_flight = 256;
  /// What one peer address may hold of `max_in_flight`, so that a client with slow requests never leaves /health and
  /// the others without a place.
  size_t max_in_flight_per_peer = 64;
  size_t body_limit = 1 << 20;
  Duration request_timeout = 30s;  ///< Until the head of the response is ready: a download may take longer.
};

/// What every request meets before it is routed, outermost first: load shedding, by the whole and by each address's
/// share, the time limit, and the limit on the length that it declares.
[[nodiscard]] net::HttpHandler with_layers(net::HttpHandler routes, ServerLimits limits);

}  // namespace kelvaron::httpd
