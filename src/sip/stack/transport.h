#pragma once

#include "base/result.h"
#include "net/address.h"
#include "sip/stack/timer.h"

namespace kelvaron::sip {

inline constexpr std::string_view stack_log_target = "kelvaron_sip::stack";

/// All that the stack has of the world: a way to send, and timers.
struct Transport {
  std::function<Result<>(std::string_view datagram, const net::SocketAddress& to)> send;
  TimerQueue timers;
};

/// A datagram that is sent until it is known to have arrived: after T1, and then at doubling intervals.
class Retransmission {
 public:
  explicit Retransmission(Transport& transport) : transport_(transport), timer_(transport.timers) {}

  /// `on_failure` is called, never from here, when two sends in a row fail. A single one may be a full buffer.
  void start(std::string datagram, const net::SocketAddress& to, Duration longest_interval,
             std::function<void(base::Error)> on_failure = {});

  /// From the next repeat on, use the longest interval.
  void slow_down() { interval_ = longest_interval_; }
  void stop();

 private:
  void transmit();

  Transport& transport_;
  Timer timer_;
  std::string datagram_;
  net::SocketAddress to_;
  Duration interval_{};
  Duration longest_interval_{};
  bool failed_before_ = false;
  std::function<void(base::Error)> on_failure_;
};

}  // namespace kelvaron::sip
