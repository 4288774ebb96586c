#include "net/udp_socket.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/file.h"
#include "runtime/loop.h"

namespace kelvaron::net {

using boost::asio::ip::udp;

// A receive that the task stops waiting for stays pending, and its datagram is kept for the next one. The completion
// handler shares the state because it may run after the socket has gone.
struct UdpSocket::State : std::enable_shared_from_this<State> {
  void start_receive() {
    if (!socket)
      socket.emplace(runtime::Loop::current().io(), local.ip.is_v6() ? udp::v6() : udp::v4(), unattached.release());
    pending = true;
    socket->async_receive_from(
        boost::asio::buffer(buffer), sender,
        [self = shared_from_this()](boost::system::error_code error, size_t size) { self->complete(error, size); });
  }

  void complete(boost::system::error_code error, size_t size) {
    if (error == boost::asio::error::operation_aborted) return;
    pending = false;
    if (error) {
      received = fail(base::os_error(error.value()));
    } else {
      received =
          Datagram{std::span(buffer).first(size), SocketAddress::from_native(sender.data()).value_or(SocketAddress{})};
    }
    completed.wake_all();
  }

  int descriptor = -1;
  SocketAddress local;
  base::FileDescriptor unattached;  // Owns the descriptor until `socket` does.
  std::optional<udp::socket> socket;
  std::vector<uint8_t> buffer;
  udp::endpoint sender;
  bool pending = false;
  std::optional<Result<Datagram>> received;
  runtime::WaitQueue completed;
};

Result<UdpSocket> UdpSocket::bind(const SocketAddress& address, size_t max_datagram) {
  auto bound = bind_or_errno(address, max_datagram);
  if (!bound) return fail(base::os_error(bound.error()));
  return std::move(*bound);
}

Result<UdpSocket, int> UdpSocket::bind_or_errno(const SocketAddress& address, size_t max_datagram) {
  sockaddr_storage storage{};
  auto* const native = reinterpret_cast<sockaddr*>(&storage);
  socklen_t length = address.to_native(storage);
  base::FileDescriptor socket(::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket || ::bind(socket.get(), native, length) != 0 || ::getsockname(socket.get(), native, &length) != 0) {
    return fail(errno);
  }
  auto state = std::make_shared<State>();
  state->descriptor = socket.get();
  state->local = {address.ip, SocketAddress::from_native(native)->port};
  state->unattached = std::move(socket);
  state->buffer.resize(max_datagram);
  return UdpSocket(std::move(state));
}

UdpSocket::~UdpSocket() {
  if (state_) state_->socket.reset();
}

SocketAddress UdpSocket::local_address() const {
  return state_->local;
}

int UdpSocket::native_handle() const {
  return state_->descriptor;
}

size_t UdpSocket::discard_queued() {
  std::array<uint8_t, 1> ignored{};
  size_t discarded = 0;
  while (::recv(state_->descriptor, ignored.data(), ignored.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) ++discarded;
  return discarded;
}

Result<> UdpSocket::send_to(std::span<const uint8_t> bytes, const SocketAddress& to) const {
  sockaddr_storage storage;
  const socklen_t length = to.to_native(storage);  // Linux takes an IPv4 address on a dual-stack socket as it is.
  if (::sendto(state_->descriptor, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    return fail(base::os_error());
  }
  return {};
}

std::optional<Result<Datagram>> UdpSocket::Receive::poll() {
  if (state_.received) return std::exchange(state_.received, std::nullopt);
  if (!state_.pending) state_.start_receive();
  if (!subscription_) subscription_.join(state_.completed, runtime::Waker::current());
  return std::nullopt;
}

}  // namespace kelvaron::net
