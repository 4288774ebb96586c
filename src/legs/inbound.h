#pragma once

#include "ai/registry.h"
#include "legs/ai_call_context.h"
#include "legs/leg_events.h"
#include "legs/leg_handle.h"
#include "runtime/cancellation.h"
#include "runtime/flag.h"
#include "sip/incoming_call.h"

namespace kelvaron::legs {

using InboundCallHandle = LegHandle<InboundLegEvent>;

/// Opens the agent's session while the phone rings, answers when that and the answer delay are both done, and starts
/// the leg's tasks on the caller's loop. Without an agent, or a backend for it among `backends`, the call echoes.
///
/// However it fails or is abandoned, the caller is told: 480 when the agent cannot be had, 486 when abandoned before
/// the agent is there, 503 from then on, and BYE after the 200 OK. `answered` is set once the 200 OK has gone, so
/// that a failure after it can still be recorded as an answered call. Once `shutdown` fires, a call that is not yet
/// answered gets 503.
Task<sip::SipResult<InboundCallHandle>> answer_with_ai(sip::IncomingCall incoming, std::optional<AiCallContext> context,
                                                       std::shared_ptr<const ai::AiBackendRegistry> backends,
                                                       runtime::Flag answered = {},
                                                       runtime::CancellationToken shutdown = {});

}  // namespace kelvaron::legs
