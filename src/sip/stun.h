#pragma once

#include <array>

#include "net/address.h"

// The Binding exchange of STUN (RFC 5389), without I/O.

namespace kelvaron::sip {

using StunTransactionId = std::array<uint8_t, 12>;

[[nodiscard]] std::array<uint8_t, 20> stun_binding_request(const StunTransactionId& id);

/// The mapped address of a Binding success response with that id, XOR-MAPPED-ADDRESS preferred; else nothing.
[[nodiscard]] std::optional<net::SocketAddress> parse_stun_binding_response(std::span<const uint8_t> datagram,
                                                                            const StunTransactionId& id);

}  // namespace kelvaron::sip
