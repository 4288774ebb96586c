#pragma once

#include "sip/events.h"
#include "sip/stack/stack.h"

namespace kelvaron::sip {

/// Answers a well-formed request that belongs to no dialog. An acceptable INVITE rings and is published as an
/// IncomingCall. On the SIP loop.
void answer_request(const SipEngine& engine, Stack& stack, Received request);

[[nodiscard]] CallEndReason call_end_reason(Termination termination);

}  // namespace kelvaron::sip
