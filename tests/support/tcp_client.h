#pragma once

#include <string>

#include "base/file.h"
#include "net/address.h"

namespace kelvaron::test {

/// A blocking connection to a loopback port, for saying what no well-behaved client would.
class TcpClient {
 public:
  explicit TcpClient(uint16_t port, const net::IpAddress& from = net::IpAddress::loopback());

  /// False when the connection was refused.
  explicit operator bool() const { return static_cast<bool>(socket_); }

  /// For a test that drives the socket itself.
  [[nodiscard]] int get() const { return socket_.get(); }

  void send(std::string_view bytes) const;

  /// What has arrived since the last call, once it holds `text` or the peer has closed.
  std::string read_until(std::string_view text) const;
  std::string read_to_end() const { return read_until({}); }

 private:
  base::FileDescriptor socket_;
};

}  // namespace kelvaron::test
