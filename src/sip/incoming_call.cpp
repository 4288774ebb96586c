#include "sip/incoming_call.h"

#include "base/log.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::events";

}  // namespace

IncomingCall::IncomingCall(IncomingCall&& other) noexcept
    : CallOffer(static_cast<CallOffer&&>(other)), claimed_(other.claimed_.exchange(true)) {}

IncomingCall::~IncomingCall() {
  if (claimed_.exchange(true)) return;
  ++engine.counters().inbound_rejected;
  LOG_WARN(log_target, "IncomingCall dropped without answer/reject; sending 486", {"call_id", call_id});
  if (const auto sent = dialog.reject(486); !sent) {
    LOG_DEBUG(log_target, "auto-reject on drop failed", {"call_id", call_id}, {"error", sent.error()});
  }
}

SipResult<> IncomingCall::claim() {
  if (claimed_.exchange(true)) return fail(SipError(SipError::Kind::Dialog, "call already answered/rejected"));
  return {};
}

SipResult<> IncomingCall::reject(uint16_t code) {
  TRY(claim());
  ++engine.counters().inbound_rejected;
  LOG_DEBUG(log_target, "rejecting incoming call", {"call_id", call_id}, {"code", code});
  if (const auto sent = dialog.reject(code); !sent) {
    return fail(SipError(SipError::Kind::Dialog, fmt::format("reject failed: {}", sent.error())));
  }
  return {};
}

}  // namespace kelvaron::sip
