#pragma once

#include <functional>
#include <map>
#include <optional>

#include "base/time.h"

namespace kelvaron::sip {

// RFC 3261 §17.1.1.1.
inline constexpr Duration t1 = 500ms;  ///< The estimated round trip.
inline constexpr Duration t2 = 4s;     ///< The longest pause between repeats, other than of an INVITE.
inline constexpr Duration t4 = 5s;     ///< How long a message may stay in the network.
inline constexpr Duration transaction_timeout = 64 * t1;

class Timer;

/// The timers of the stack, which are too many and too short-lived for a task each. It does not wait by itself.
class TimerQueue {
 public:
  [[nodiscard]] std::optional<Instant> next_due() const;
  void fire_due();

 private:
  friend Timer;
  using Entries = std::multimap<Instant, Timer*>;

  Entries entries_;
};

/// Calls a function once, later, unless it is stopped, started again or destroyed first. The function may do any of
/// these.
class Timer {
 public:
  explicit Timer(TimerQueue& queue) : queue_(queue) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  void start(Duration delay, std::function<void()> action);
  void stop();

 private:
  friend TimerQueue;

  TimerQueue& queue_;
  std::optional<TimerQueue::Entries::iterator> entry_;
  std::function<void()> action_;
};

}  // namespace kelvaron::sip
