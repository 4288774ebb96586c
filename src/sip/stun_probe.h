#pragma once

#include <string>

#include "net/address.h"
#include "net/udp_socket.h"
#include "runtime/task.h"

// Asking a STUN server, "host:port", how the world sees us. A failure is only ever a DEBUG event and no result.

namespace kelvaron::sip {

/// The public address of a local port, asked from that very port; at most 5 s for the name and 800 ms for the answer.
/// The port is free again afterwards.
Task<std::optional<net::SocketAddress>> probe_rtp_mapping(std::string stun_server, net::IpAddress bind_ip,
                                                          uint16_t local_port);

/// The same for the port of a socket that the caller holds, asked from that socket. The socket then belongs to the
/// caller's loop, and whatever else reached it may be kept for its next receive.
Task<std::optional<net::SocketAddress>> probe_rtp_mapping(std::string stun_server, net::UdpSocket* socket);

/// Warns when the NAT in front of us is one behind which a mapping learned by STUN is of no use to a trunk.
Task<> check_symmetric_nat(std::string stun_server, net::IpAddress bind_ip);

}  // namespace kelvaron::sip
