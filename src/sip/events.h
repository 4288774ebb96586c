#pragma once

#include <variant>

#include "sip/endpoint_status.h"
#include "sip/incoming_call.h"

namespace kelvaron::sip {

/// Why an inbound dialog ended. Declined is our refusal; our own BYE is Other.
enum class CallEndReason { RemoteBye, Cancelled, Timeout, Declined, Other };

/// Why an outbound leg ended. Every end after a successful answer is Answered.
enum class LegCause { Answered, Busy, NoAnswer, Rejected, Failed };

[[nodiscard]] std::string_view to_string(CallEndReason reason);
[[nodiscard]] std::string_view to_string(LegCause cause);

struct RegistrationChanged {
  std::string trunk;
  RegistrationState state;
};

struct CallEnded {
  std::string call_id;
  CallEndReason reason;
};

struct OutboundAnswered {
  std::string call_id;
};

struct OutboundEnded {
  std::string call_id;
  LegCause cause;
  std::optional<uint16_t> sip_code;
};

using SipEvent = std::variant<RegistrationChanged, IncomingCall, CallEnded, OutboundAnswered, OutboundEnded>;

}  // namespace kelvaron::sip
