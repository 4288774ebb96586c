#pragma once

#include <string_view>

namespace kelvaron::sip {

/// Where the lines of a call go, by its direction. Unlike the stack's own target, which stays at info since below it
/// every retransmission would be told, these follow the level that the operator chose.
inline constexpr std::string_view inbound_call_log = "kelvaron_sip::inbound";
inline constexpr std::string_view outbound_call_log = "kelvaron_sip::outbound";

}  // namespace kelvaron::sip
