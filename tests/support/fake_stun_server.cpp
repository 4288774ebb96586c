#include "support/fake_stun_server.h"

namespace kelvaron::test {

FakeStunServer::FakeStunServer(std::string_view public_ip, uint16_t port_shift)
    : public_ip_(net::IpAddress::parse(public_ip).value()),
      port_shift_(port_shift),
      listener_({net::IpAddress::loopback(), 0}, std::bind_front(&FakeStunServer::receive, this)) {}

void FakeStunServer::fall_silent() {
  const auto lock = listener_.lock();
  silent_ = true;
}

std::vector<net::SocketAddress> FakeStunServer::askers() const {
  const auto lock = listener_.lock();
  return askers_;
}

void FakeStunServer::receive(std::string_view request, const net::SocketAddress& from) {
  using namespace std::string_view_literals;
  if (request.size() != 20 || !request.starts_with("\x00\x01\x00\x00\x21\x12\xa4\x42"sv)) return;
  askers_.push_back(from);
  if (silent_) return;

  const std::string_view cookie_and_id = request.substr(4);
  std::string response = fmt::format("{}{}{}", "\x01\x01\x00\x0c"sv, cookie_and_id, "\x00\x20\x00\x08\x00\x01"sv);
  const int port = from.port + port_shift_;
  response += static_cast<char>(port >> 8 ^ cookie_and_id[0]);
  response += static_cast<char>(port ^ cookie_and_id[1]);
  for (size_t i = 0; i < 4; ++i) response += static_cast<char>(public_ip_.bytes()[i] ^ cookie_and_id[i]);
  listener_.send(response, from);
}

}  // namespace kelvaron::test
