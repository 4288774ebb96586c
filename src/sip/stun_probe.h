#pragma once

#include <string>

#include "net/address.h"
#include "runtime/task.h"

// Asking a STUN server, "host:port", how the world sees us. A failure is only ever a DEBUG event and no result.

namespace kelvaron::sip {

/// The public address of a local port, asked from that very port; at most 5 s for the name and 800 ms for the answer.
/// The port is free again afterwards.
Task<std::optional<net::SocketAddress>> probe_rtp_mapping(std::string stun_server, net::IpAddress bind_ip,
                                                          uint16_t local_port);

/// Warns when the NAT in front of us is one behind which a mapping learned by STUN is of no use to a trunk.
Task<> check_symmetric_nat(std::string stun_server, net::IpAddress bind_ip);

}  // namespace kelvaron::sip
