#include "phones.h"

#include <algorithm>
#include <numeric>
#include <queue>
#include <random>

#include "media/g711.h"
#include "media/rtp_packet.h"
#include "support/tone.h"

namespace kelvaron::bench {
namespace {

constexpr size_t thread_count = 2;

}  // namespace

Phones::Phones(size_t count)
    : ports_(count), arrivals_(count), first_sent_(count), last_sent_(count), marks_sent_(count) {
  for (size_t phone = 0; phone < count; ++phone) {
    const int on = 1;
    sockets_.push_back(net::UdpSocket::bind(address(phone)).value());
    setsockopt(sockets_.back().native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

void Phones::start(std::vector<net::SocketAddress> peers, size_t packets, Duration jitter, double loss) {
  peers_ = std::move(peers);
  const Duration wall_clock = std::chrono::system_clock::now().time_since_epoch();
  wall_clock_lead_ = wall_clock - Clock::now().time_since_epoch();
  for (auto& arrivals : arrivals_) arrivals.reserve(2 * packets);
  // What the daemon sent while the calls were being set up, seconds of it, would otherwise be read between the first
  // packets, and hold them up by tens of milliseconds: the jitter that the daemon's buffer is there to take.
  for (const net::UdpSocket& socket : sockets_) {
    Packet bytes;
    while (recv(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT) >= 0) {
    }
  }
  for (size_t i = 0; i < thread_count; ++i)
    threads_.emplace_back(&Phones::talk, this, i, Clock::now(), packets, jitter, loss);
}

std::vector<std::vector<Phones::Arrival>> Phones::finish() {
  threads_.clear();
  return std::move(arrivals_);
}

void Phones::talk(size_t first_phone, Instant start, size_t packets, Duration jitter, double loss) {
  // Shuffled, so that the order in which packets come has nothing to do with the order in which calls got their loops.
  std::vector<size_t> order(sockets_.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::shuffle(order, std::minstd_rand(order.size()));
  std::minstd_rand random(first_phone + 1);
  std::uniform_int_distribution<Duration::rep> delay(0, jitter.count());
  std::bernoulli_distribution lose(loss);

  // The packets in the order they leave. A packet is queued when its phone's packet three before it has left, which
  // is due earlier whatever the jitter.
  if (jitter >= 3 * packet_period) throw std::invalid_argument("too much jitter for the phones' queue");
  struct Due {
    Instant at;
    size_t place;
    size_t index;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  const auto enqueue = [&](size_t place, size_t index) {
    if (index >= packets) return;
    const Instant at = start + packet_period * index + packet_period * place / order.size() + Duration(delay(random));
    queue.push({at, place, index});
  };
  for (size_t place = first_phone; place < order.size(); place += thread_count) {
    for (size_t index = 0; index < 3; ++index) enqueue(place, index);
  }

  const auto voice = test::tone(400, packet_samples);
  const auto mark = test::tone(test::mark_hertz, packet_samples);
  while (!queue.empty()) {
    const Due due = queue.top();
    queue.pop();
    Packet packet = rtp_packet(due.index, silent_code);
    const bool is_mark = due.index % mark_every == mark_every / 2;
    std::ranges::transform(is_mark ? mark : voice, packet.begin() + rtp_header_size,
                           media::G711::of(core::Codec::Pcmu).encoder());
    std::this_thread::sleep_until(due.at);
    const Duration behind = Clock::now() - due.at;
    if (behind >= late_send) ++late_sends_;
    for (Duration latest = latest_send_; behind > latest && !latest_send_.compare_exchange_weak(latest, behind);) {
    }
    const size_t phone = order[due.place];
    enqueue(due.place, due.index + 3);
    if (due.index > 0 && due.index + 3 < packets && lose(random)) {
      ++lost_;
      continue;
    }
    if (due.index == 0) first_sent_[phone] = Clock::now();
    if (due.index + 1 == packets) last_sent_[phone] = Clock::now();
    if (is_mark) marks_sent_[phone].push_back(Clock::now());
    sockets_[phone].send_to(packet, peers_[phone]).value();
    listen(phone);
  }
}

void Phones::listen(size_t phone) {
  for (;;) {
    Packet bytes;
    iovec data{bytes.data(), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{.msg_iov = &data, .msg_iovlen = 1, .msg_control = control.data(), .msg_controllen = control.size()};
    if (recvmsg(sockets_[phone].native_handle(), &message, 0) != std::ssize(bytes)) return;
    timespec stamp{};
    std::memcpy(&stamp, control.data() + CMSG_LEN(0), sizeof stamp);
    const auto packet = media::RtpPacket::parse(bytes);
    if (!packet) continue;
    arrivals_[phone].push_back({Instant(to_duration(stamp) - wall_clock_lead_), packet->header.timestamp,
                                std::ranges::count(packet->payload, silent_code) == std::ssize(packet->payload)});
  }
}

}  // namespace kelvaron::bench
