#include "support/fake_stun_server.h"

#include "base/text.h"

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

void FakeStunServer::let_impostor_answer_first(std::string_view public_ip) {
  const auto lock = listener_.lock();
  impostor_ip_ = net::IpAddress::parse(public_ip).value();
}

void FakeStunServer::receive(std::string_view request, const net::SocketAddress& from) {
  using namespace std::string_view_literals;
  if (request.size() != 20 || !request.starts_with("\x00\x01\x00\x00\x21\x12\xa4\x42"sv)) return;
  askers_.push_back(from);
  if (silent_) return;

  const std::string_view cookie_and_id = request.substr(4);
  const auto response = [&](const net::IpAddress& mapped_ip) {
    std::string text = fmt::format("{}{}{}", "\x01\x01\x00\x0c"sv, cookie_and_id, "\x00\x20\x00\x08\x00\x01"sv);
    const int port = from.port + port_shift_;
    text += static_cast<char>(port >> 8 ^ cookie_and_id[0]);
    text += static_cast<char>(port ^ cookie_and_id[1]);
    for (size_t i = 0; i < 4; ++i) text += static_cast<char>(mapped_ip.bytes()[i] ^ cookie_and_id[i]);
    return text;
  };
  if (impostor_ip_) std::ignore = impostor_.send_to(base::as_bytes(response(*impostor_ip_)), from);
  listener_.send(response(public_ip_), from);
}

}  // namespace kelvaron::test
