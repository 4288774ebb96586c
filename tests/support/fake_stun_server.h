#pragma once

#include "support/udp_listener.h"

namespace kelvaron::test {

/// Answers Binding requests on loopback as if the asker were behind a NAT.
class FakeStunServer {
 public:
  /// The NAT shows `public_ip`, and moves every port up by `port_shift`.
  explicit FakeStunServer(std::string_view public_ip = "203.0.113.7", uint16_t port_shift = 0);

  /// For `daemon.stun_server`.
  [[nodiscard]] std::string address() const { return listener_.address().to_string(); }

  void fall_silent();

  /// Before each answer, another socket sends the same one with `public_ip` in it.
  void let_impostor_answer_first(std::string_view public_ip);

  /// Where each request came from.
  [[nodiscard]] std::vector<net::SocketAddress> askers() const;

 private:
  void receive(std::string_view request, const net::SocketAddress& from);

  net::IpAddress public_ip_;
  uint16_t port_shift_;
  bool silent_ = false;
  std::optional<net::IpAddress> impostor_ip_;
  net::UdpSocket impostor_ = net::UdpSocket::bind({net::IpAddress::loopback(), 0}).value();
  std::vector<net::SocketAddress> askers_;
  UdpListener listener_;
};

}  // namespace kelvaron::test
