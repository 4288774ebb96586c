#include "runtime/clock.h"

#include <algorithm>

namespace kelvaron::runtime {
namespace {

constexpr Instant running = Instant::min();

std::atomic<Instant> frozen_at = running;
std::atomic<Duration> offset = Duration::zero();

}  // namespace

Instant now() {
  const Instant frozen = frozen_at;
  return frozen != running ? frozen : std::chrono::steady_clock::now() + offset.load();
}

Duration time_until(Instant deadline) {
  const Instant current = now();
  return std::max(deadline, current) - current;
}

std::optional<Elapsed> Deadline::poll() const {
  if (!when_) return std::nullopt;
  if (now() >= *when_) return Elapsed{};
  Waker::current().wake_at(*when_);
  return std::nullopt;
}

std::optional<Tick> Interval::poll() {
  const Instant current = now();
  if (current < next_) {
    Waker::current().wake_at(next_);
    return std::nullopt;
  }
  const auto skipped = (current - next_) / period_;
  const Instant due = next_ + skipped * period_;
  next_ = base::saturating_add(due, period_);
  return Tick{due, static_cast<uint64_t>(skipped)};
}

namespace clock_control {

void set_frozen(bool frozen) {
  const Instant current = now();
  if (!frozen) offset = current - std::chrono::steady_clock::now();
  frozen_at = frozen ? current : running;
  changes().wake_all();
}

bool is_frozen() {
  return frozen_at.load() != running;
}

void skip(Duration length) {
  if (is_frozen()) {
    frozen_at = frozen_at.load() + length;
  } else {
    offset = offset.load() + length;
  }
  changes().wake_all();
}

WaitQueue& changes() {
  static WaitQueue queue;
  return queue;
}

}  // namespace clock_control

}  // namespace kelvaron::runtime
