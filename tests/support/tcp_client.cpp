#include "support/tcp_client.h"

#include "net/address.h"
#include "support/runtime_test.h"

namespace kelvaron::test {

TcpClient::TcpClient(uint16_t port, const net::IpAddress& from)
    : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const timeval limit{.tv_sec = patience / 1s};
  setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage address{};
  const socklen_t own = net::SocketAddress{from, 0}.to_native(address);
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), own) != 0) socket_ = {};
  const socklen_t length = net::SocketAddress{net::IpAddress::loopback(), port}.to_native(address);
  if (connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) socket_ = {};
}

void TcpClient::send(std::string_view bytes) const {
  ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string TcpClient::read_until(std::string_view text) const {
  std::string received;
  std::array<char, 16384> buffer;
  while (text.empty() || !received.contains(text)) {
    const ssize_t count = recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (count < 0 && errno == EAGAIN) throw std::runtime_error("the peer stayed silent after: " + received);
    if (count <= 0) break;
    received.append(buffer.data(), count);
  }
  return received;
}

}  // namespace kelvaron::test
