#pragma once

#include "legs/answered_leg.h"

// Hands the party on a leg to someone else, once the agent has asked for it and the policy has allowed it. A blind
// transfer asks the peer to make the new call (REFER, RFC 3515). A hairpin makes it here, as leg C, and joins its audio
// to that of the first leg, leg A, until either ends.
//
// Both functions return with leg A hung up and its media still running, and give its released-by label.

namespace kelvaron::legs {

/// The destination as a name-addr: a number becomes a tel URI, and any other text without a scheme a sip URI.
[[nodiscard]] std::string refer_to_value(std::string_view destination);

/// Leg C leaves by the first trunk that is registered and active, else by the one named "default".
Task<std::string_view> transfer_inbound_call(AnsweredLeg* leg, std::string destination);

/// Leg C leaves by the trunk of leg A, with the same recording, RTP time-out and playout depth.
Task<std::string_view> transfer_outbound_call(AnsweredLeg* leg, std::string destination, core::TrunkConfig trunk,
                                              LegMediaSettings media_settings);

}  // namespace kelvaron::legs
