#pragma once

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

  /// Has each phone send `packets` packets to its peer, in the background.
  void start(std::vector<net::SocketAddress> peers, size_t packets);
  /// Waits for the last of them, and returns what each phone received.
  std::vector<std::vector<Arrival>> finish();

 private:
  void talk(size_t first_phone, Instant start, size_t packets);
  void listen(size_t phone);

  test::PortBlock ports_;
  std::vector<net::UdpSocket> sockets_;
  std::vector<net::SocketAddress> peers_;
  std::vector<std::vector<Arrival>> arrivals_;  // A phone's entry is owned by its thread.
  Duration wall_clock_lead_{};
  std::vector<std::jthread> threads_;  // Last: they use the rest.
};

}  // namespace kelvaron::bench
