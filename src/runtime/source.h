#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/time.h"

// Everything that can be waited for is a source: an object whose `poll()` either takes a value, or returns nothing
// and sees to it that the polling task is woken when it is worth asking again. Since a value is only ever taken by
// the poll that returns it, a wait can be given up at any moment without losing anything.

namespace kelvaron::runtime {

template <class S>
concept Source = requires(S& source) { source.poll().has_value(); };

template <Source S>
using SourceValue = decltype(std::declval<S&>().poll())::value_type;

/// Whoever is polling: a task, or a plain thread inside wait_blocking. Being woken for nothing is harmless.
class Waker {
 public:
  /// Asks for another poll. From any thread.
  virtual void wake() = 0;
  /// Asks for another poll no later than `when`. Only from inside a poll.
  virtual void wake_at(Instant when) = 0;
  /// Asked before each wait. True makes the wait give up the thread even if its source is ready.
  virtual bool should_pause() { return false; }

  static Waker& current() { return *polling; }

 protected:
  ~Waker() = default;

  static inline thread_local Waker* polling = nullptr;
};

class Subscription;

/// The wakers that wait for one piece of shared state to change. Change the state first, then call wake_all.
class WaitQueue {
 public:
  void wake_all() {
    if (occupied_) wake_subscribers();
  }

 private:
  friend Subscription;

  void wake_subscribers();

  std::mutex mutex_;
  std::atomic<bool> occupied_ = false;
  Subscription* first_ = nullptr;
  Subscription* last_ = nullptr;
};

/// Keeps a waker on a queue for as long as it lives.
class Subscription {
 public:
  Subscription() = default;
  /// A source is moved before it is polled, if at all; the new one subscribes for itself.
  Subscription(Subscription&& /*other*/) noexcept {}
  ~Subscription() {
    if (queue_ != nullptr) leave();
  }

  explicit operator bool() const { return queue_ != nullptr; }
  void join(WaitQueue& queue, Waker& waker);

 private:
  friend WaitQueue;

  void leave();

  WaitQueue* queue_ = nullptr;
  Waker* waker_ = nullptr;
  Subscription* previous_ = nullptr;
  Subscription* next_ = nullptr;
};

/// The source of any shared state: `take` returns an optional, and `queue` is woken whenever it may have one.
/// `take` must keep the queue alive. A null queue makes a source that is never ready.
template <class Take>
class [[nodiscard]] Condition {
 public:
  Condition(WaitQueue* queue, Take take) : queue_(queue), take_(std::move(take)) {}

  std::invoke_result_t<Take&> poll() {
    if (queue_ == nullptr) return std::nullopt;
    if (auto value = take_(); value.has_value() || subscription_) return value;
    subscription_.join(*queue_, Waker::current());
    return take_();  // The state may have changed before the subscription could see it.
  }

 private:
  WaitQueue* queue_;
  Take take_;
  Subscription subscription_;  // Last, so that it leaves the queue while take_ still holds it.
};

/// For sources that carry no data: a `Tag` once `ready` holds.
template <class Tag>
[[nodiscard]] std::optional<Tag> ready_if(bool ready) {
  return ready ? std::optional(Tag{}) : std::nullopt;
}

}  // namespace kelvaron::runtime
