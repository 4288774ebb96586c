#include "support/udp_listener.h"

#include <poll.h>

#include <array>

#include "base/text.h"

namespace kelvaron::test {

UdpListener::UdpListener(const net::SocketAddress& local, Handler handler)
    : socket_(net::UdpSocket::bind(local).value()), handler_(std::move(handler)) {
  constexpr int buffer_size = 4 << 20;
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  thread_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd readable{.fd = socket_.native_handle(), .events = POLLIN};
      if (::poll(&readable, 1, -1) > 0) std::ignore = lock();
    }
  });
}

UdpListener::~UdpListener() {
  thread_.request_stop();
  ::shutdown(socket_.native_handle(), SHUT_RD);  // Ends the poll, although it reports the socket as not connected.
}

void UdpListener::send(std::string_view datagram, const net::SocketAddress& to) const {
  std::ignore = socket_.send_to(base::as_bytes(datagram), to);
}

std::unique_lock<std::mutex> UdpListener::lock() const {
  std::unique_lock held(mutex_);
  std::array<char, 65536> buffer;
  for (;;) {
    sockaddr_storage storage{};
    auto* const sender = reinterpret_cast<sockaddr*>(&storage);
    socklen_t length = sizeof storage;
    const ssize_t size = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), 0, sender, &length);
    if (size <= 0) return held;
    handler_({buffer.data(), static_cast<size_t>(size)}, net::SocketAddress::from_native(sender).value());
  }
}

}  // namespace kelvaron::test
