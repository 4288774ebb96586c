#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "net/udp_socket.h"

namespace kelvaron::test {

/// A UDP socket with a thread that hands each datagram to a function, for the fakes that speak over UDP.
class UdpListener {
 public:
  using Handler = std::function<void(std::string_view datagram, const net::SocketAddress& from)>;

  /// The handler runs with the lock held. As a member, the listener goes last, after all that the handler uses.
  UdpListener(const net::SocketAddress& local, Handler handler);
  ~UdpListener();

  [[nodiscard]] net::SocketAddress address() const { return socket_.local_address(); }
  void send(std::string_view datagram, const net::SocketAddress& to) const;

  /// Keeps the handler out, once it has seen all that was sent over loopback before this call.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const;

 private:
  net::UdpSocket socket_;
  Handler handler_;
  mutable std::mutex mutex_;
  std::jthread thread_;
};

}  // namespace kelvaron::test
