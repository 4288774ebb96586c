#pragma once

#include "sip/endpoint.h"

namespace kelvaron::sip {

/// With a public address only an endpoint that asks for a keepalive has one. Without, a NAT's mapping must be kept
/// open, so every endpoint has one, at least every 25 s.
[[nodiscard]] std::optional<Duration> keepalive_period(uint64_t configured_secs, bool has_public_ip);

/// Sends OPTIONS to the trunk, now and once a period, until the endpoint is told to stop. Any response shows life.
Task<> keep_alive(std::shared_ptr<Endpoint> endpoint, Duration period);

}  // namespace kelvaron::sip
