#pragma once

#include "sip/endpoint.h"

namespace kelvaron::sip {

/// Keeps the trunk registered (RFC 3261 §10.2) until the endpoint is told to stop, and then un-registers it.
Task<> keep_registered(std::shared_ptr<Endpoint> endpoint);

/// For a trunk that knows us by our address.
void mark_usable_without_registration(Endpoint& endpoint);

}  // namespace kelvaron::sip
