#pragma once

#include "base/time.h"
#include "runtime/source.h"

namespace kelvaron::runtime {

/// The one monotonic clock. Tests can stop and advance it, so nothing reads steady_clock directly.
[[nodiscard]] Instant now();

/// Saturates, so any duration from outside is safe.
[[nodiscard]] inline Instant deadline_after(Duration length) {
  return base::saturating_add(now(), length);
}

/// Zero once the deadline has passed.
[[nodiscard]] Duration time_until(Instant deadline);

struct Elapsed {};

/// Ready from an instant on; never, when there is none.
class [[nodiscard]] Deadline {
 public:
  explicit Deadline(std::optional<Instant> when) : when_(when) {}

  std::optional<Elapsed> poll() const;

 private:
  std::optional<Instant> when_;
};

inline Deadline sleep_until(std::optional<Instant> when) {
  return Deadline(when);
}

inline Deadline sleep_for(Duration length) {
  return Deadline(deadline_after(length));
}

struct Tick {
  Instant due;       ///< When this tick should have been taken.
  uint64_t skipped;  ///< Earlier ticks that were missed altogether.
};

/// A source that is ready once a period, without drift. Missed ticks are skipped, not delivered in a burst.
/// Await the interval itself: `co_await interval`, `select(interval, ...)`.
class Interval {
 public:
  Interval(Instant first, Duration period) : next_(first), period_(period) {}
  /// The first tick is one period from now.
  explicit Interval(Duration period) : Interval(deadline_after(period), period) {}

  std::optional<Tick> poll();

 private:
  Instant next_;
  Duration period_;
};

/// The controls behind the tests' clock.
namespace clock_control {

void set_frozen(bool frozen);
[[nodiscard]] bool is_frozen();
void skip(Duration length);

/// Woken after each of the above; whoever sleeps in real time must then look at the clock again.
WaitQueue& changes();

}  // namespace clock_control

}  // namespace kelvaron::runtime
