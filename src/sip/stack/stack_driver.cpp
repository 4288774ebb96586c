#include "sip/stack/stack_driver.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "runtime/select.h"

namespace kelvaron::sip {
namespace {

constexpr size_t largest_datagram = 65536;

/// Room for a thousand calls that start or end in the same moment. The system may grant less (net.core.rmem_max).
constexpr int socket_buffer_size = 4 << 20;

Result<> send_datagram(const net::UdpSocket& socket, std::string_view datagram, const net::SocketAddress& to) {
  auto sent = socket.send_to(base::as_bytes(datagram), to);
  if (!sent) LOG_WARN(stack_log_target, "SIP send failed", {"dest", to}, {"error", sent.error()});
  return sent;
}

}  // namespace

Result<net::UdpSocket> bind_sip_socket(const net::SocketAddress& address) {
  TRY_ASSIGN(net::UdpSocket socket, net::UdpSocket::bind(address, largest_datagram));
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(socket.native_handle(), SOL_SOCKET, option, &socket_buffer_size, sizeof socket_buffer_size);
  }
  return socket;
}

Task<> run_stack(net::UdpSocket socket, StackHandle handle, runtime::Receiver<StackHandle::Command> commands,
                 StackHooks hooks) {
  Transport transport{.send = std::bind_front(send_datagram, std::cref(socket))};
  Stack stack(transport, std::move(handle), std::move(hooks));
  const base::ScopeGuard close([&] {
    commands.close();
    while (auto command = commands.try_recv()) (*command)(&stack);
    stack.close();
  });
  const base::Overloaded handle_event{
      [&](Result<net::Datagram>& datagram) {
        if (datagram) return stack.receive(base::as_text(datagram->bytes), datagram->from);
        LOG_WARN(stack_log_target, "SIP receive failed", {"error", datagram.error()});
      },
      [&](std::optional<StackHandle::Command>& command) { command.value()(&stack); },  // The stack holds a sender.
      [&](runtime::Elapsed) { transport.timers.fire_due(); },
  };
  for (;;) {
    auto event =
        co_await runtime::select(socket.receive(), commands.recv(), runtime::sleep_until(transport.timers.next_due()));
    try {
      std::visit(handle_event, event);
    } catch (const std::exception& exception) {  // One message must not take every call down with it.
      LOG_ERROR(stack_log_target, "SIP stack step failed", {"error", exception.what()});
    }
  }
}

}  // namespace kelvaron::sip
