#include "sip/stack/transport.h"

namespace kelvaron::sip {

void Retransmission::start(std::string datagram, const net::SocketAddress& to, Duration longest_interval,
                           std::function<void(base::Error)> on_failure) {
  datagram_ = std::move(datagram);
  to_ = to;
  interval_ = t1;
  longest_interval_ = longest_interval;
  failed_before_ = false;
  on_failure_ = std::move(on_failure);
  transmit();
}

void Retransmission::stop() {
  timer_.stop();
  std::string().swap(datagram_);
}

void Retransmission::transmit() {
  const auto sent = transport_.send(datagram_, to_);
  if (!sent && failed_before_ && on_failure_) return std::exchange(on_failure_, {})(sent.error());
  failed_before_ = !sent;
  timer_.start(interval_, [this] { transmit(); });
  interval_ = std::min(interval_ * 2, longest_interval_);
}

}  // namespace kelvaron::sip
