#pragma once

#include "net/udp_socket.h"
#include "sip/stack/stack.h"

namespace kelvaron::sip {

[[nodiscard]] Result<net::UdpSocket> bind_sip_socket(const net::SocketAddress& address);

/// Feeds a Stack with datagrams, commands and time until the task is ended, and then closes it.
Task<> run_stack(net::UdpSocket socket, StackHandle handle, runtime::Receiver<StackHandle::Command> commands,
                 StackHooks hooks);

}  // namespace kelvaron::sip
