#pragma once

#include "call/controller_inner.h"
#include "call/inbound_webhook.h"
#include "legs/inbound.h"

namespace kelvaron::call {

/// An inbound call's row and its open attempt, written down before the call is answered.
struct InboundClaim {
  store::CallRow row;
  store::AttemptRow attempt;
};

/// Nothing is answered that could not be billed: the call is written down first, or refused, with 482 when its id is
/// already recorded (a repeated INVITE of a call held or finished) and 503 when the database fails, which also takes
/// the daemon out of service.
Task<Result<InboundClaim, SipRefusal>> claim_inbound_call(SharedController controller, InboundAgentContext context,
                                                          InboundOffer offer);

/// Takes back the claim of a call that was refused or abandoned before its 200 OK.
Task<> withdraw_inbound_call(SharedController controller, std::string call_id);

/// Carries an answered inbound call to its final record. One that cannot be followed by the API is hung up at once,
/// and recorded all the same.
Task<> run_inbound_call(SharedController controller, legs::InboundCallHandle leg, InboundAgentContext context,
                        InboundClaim claim);

/// Records a call whose leg failed after its 200 OK: answered, of no length, failed.
Task<> record_broken_answer(SharedController controller, InboundAgentContext context, InboundClaim claim);

}  // namespace kelvaron::call
