#pragma once

#include <atomic>
#include <cstdint>

namespace kelvaron::sip {

/// What the engine and the call legs have done since the start. Raised and read from any thread.
struct SipCounters {
  using Counter = std::atomic<uint64_t>;

  Counter register_success = 0;
  Counter register_rejected = 0;
  Counter register_transport_errors = 0;  ///< Also time-outs and failed look-ups.
  Counter inbound_register_rejected = 0;
  Counter invites_accepted = 0;  ///< New INVITEs that got as far as having their offer read.
  Counter inbound_rejected = 0;  ///< Attempts to refuse an IncomingCall, whatever the code.
  Counter allowlist_drops = 0;
  Counter options_keepalive_timeouts = 0;  ///< Times that an endpoint fell silent, not unanswered requests.
  Counter event_bus_drops = 0;

  // Raised by the call legs.
  Counter outbound_invites = 0;
  Counter outbound_answered = 0;
  Counter outbound_ended = 0;
  Counter inbound_answered = 0;
  Counter inbound_ended = 0;
};

}  // namespace kelvaron::sip
