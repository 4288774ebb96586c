#pragma once

#include "sip/stack/message.h"

namespace kelvaron::sip {

/// Reads a datagram. A malformed request that can still be answered comes back with its `defect`; anything else that
/// is malformed gives nothing. Headers that the stack never reads cannot make a message malformed.
[[nodiscard]] std::optional<Received> parse_message(std::string_view datagram, const net::SocketAddress& source);

}  // namespace kelvaron::sip
