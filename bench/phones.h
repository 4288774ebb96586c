#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "net/udp_socket.h"
#include "support/port_block.h"
#include "traffic.h"

namespace kelvaron::bench {

/// The callers' end of the RTP of many calls. Each phone sends a tone, at a moment of the 20 ms that is its own, and
/// notes what it receives. Arrivals are timed by the kernel, so that a delay in this process cannot pass for lateness.
class Phones {
 public:
  struct Arrival {
    Instant at;
    uint32_t timestamp;
    bool silent;
  };

  explicit Phones(size_t count);

  [[nodiscard]] net::SocketAddress address(size_t phone) const { return {net::IpAddress::loopback(), ports_[phone]}; }

  /// Has each phone send `packets` packets to its peer, in the background. With `jitter`, each packet leaves up to
  /// that much later than its time, at random, so that packets of a phone overtake each other; with `loss`, that
  /// share of them is not sent, but for the first and the last three of each phone.
  void start(std::vector<net::SocketAddress> peers, size_t packets, Duration jitter = {}, double loss = 0);
  /// Waits for the last of them, and returns what each phone received.
  std::vector<std::vector<Arrival>> finish();
  /// When each phone sent its first packet. Valid after finish.
  [[nodiscard]] const std::vector<Instant>& first_sent() const { return first_sent_; }
  /// When each phone sent its last packet, which is never lost. Valid after finish.
  [[nodiscard]] const std::vector<Instant>& last_sent() const { return last_sent_; }
  /// When each phone sent each of its packets that holds a mark, a tone the service tells from the others: one
  /// every `mark_every`. Valid after finish.
  static constexpr size_t mark_every = 25;
  [[nodiscard]] const std::vector<std::vector<Instant>>& marks_sent() const { return marks_sent_; }
  /// The packets that left this much or more after their time, and the latest of all: the phones' own lateness, which
  /// the daemon takes for the network's. Valid after finish.
  static constexpr Duration late_send = 10ms;
  [[nodiscard]] uint64_t late_sends() const { return late_sends_; }
  [[nodiscard]] Duration latest_send() const { return latest_send_; }
  /// The packets that were not sent. Valid after finish.
  [[nodiscard]] uint64_t lost() const { return lost_; }

 private:
  void talk(size_t first_phone, Instant start, size_t packets, Duration jitter, double loss);
  void listen(size_t phone);

  test::PortBlock ports_;
  std::vector<net::UdpSocket> sockets_;
  std::vector<net::SocketAddress> peers_;
  std::vector<std::vector<Arrival>> arrivals_;    // A phone's entry is owned by its thread.
  std::vector<Instant> first_sent_;               // Likewise.
  std::vector<Instant> last_sent_;                // Likewise.
  std::vector<std::vector<Instant>> marks_sent_;  // Likewise.
  std::atomic<uint64_t> lost_ = 0;
  std::atomic<uint64_t> late_sends_ = 0;
  std::atomic<Duration> latest_send_{};
  Duration wall_clock_lead_{};
  std::vector<std::jthread> threads_;  // Last: they use the rest.
};

}  // namespace kelvaron::bench
