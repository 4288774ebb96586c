#include "sip/stack/timer.h"

#include "runtime/clock.h"

namespace kelvaron::sip {

std::optional<Instant> TimerQueue::next_due() const {
  return entries_.empty() ? std::nullopt : std::optional(entries_.begin()->first);
}

void TimerQueue::fire_due() {
  const Instant now = runtime::now();
  while (!entries_.empty() && entries_.begin()->first <= now) {
    Timer& timer = *entries_.begin()->second;
    const auto action = std::move(timer.action_);
    timer.stop();
    action();
  }
}

void Timer::start(Duration delay, std::function<void()> action) {
  stop();
  action_ = std::move(action);
  entry_ = queue_.entries_.emplace(runtime::deadline_after(delay), this);
}

void Timer::stop() {
  if (entry_) queue_.entries_.erase(*entry_);
  entry_.reset();
}

}  // namespace kelvaron::sip
