#pragma once

#include "call/controller_inner.h"
#include "call/inbound_webhook.h"
#include "legs/inbound.h"

namespace kelvaron::call {

/// Carries an answered inbound call to its final record. One that cannot be written down is hung up at once: no call
/// goes on that could not be billed.
Task<> run_inbound_call(SharedController controller, legs::InboundCallHandle leg, InboundAgentContext context,
                        InboundOffer offer);

}  // namespace kelvaron::call
