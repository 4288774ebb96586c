#pragma once

#include <string_view>

#include "core/codec.h"
#include "sip/call_log_targets.h"

namespace kelvaron::legs {

inline constexpr std::string_view answer_log = "kelvaron_sip::events";
inline constexpr std::string_view inbound_log = sip::inbound_call_log;
inline constexpr std::string_view outbound_log = sip::outbound_call_log;
inline constexpr std::string_view media_bridge_log = "kelvaron_sip::media_bridge";

/// A codec as the log of an answer spells it.
constexpr std::string_view log_name(core::Codec codec) {
  return codec == core::Codec::Pcmu ? "Pcmu" : "Pcma";
}

}  // namespace kelvaron::legs
