#pragma once

#include <deque>
#include <limits>
#include <memory>

#include "runtime/source.h"

namespace kelvaron::runtime {

enum class SendStatus { Sent, Full, Closed };

/// The receiver of a channel has gone.
struct Closed {};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t limit) : capacity(limit) {}

  SendStatus push(T& item) {
    {
      const std::lock_guard lock(mutex);
      if (!receiving) return SendStatus::Closed;
      if (items.size() >= capacity) return SendStatus::Full;
      items.push_back(std::move(item));
    }
    readable.wake_all();
    return SendStatus::Sent;
  }

  /// Nothing while the channel is empty and open; an empty item once it is drained and closed.
  std::optional<std::optional<T>> pop() {
    std::optional<std::optional<T>> taken;
    {
      const std::lock_guard lock(mutex);
      if (items.empty()) {
        if (senders == 0 || !receiving) taken.emplace();
        return taken;
      }
      taken.emplace(std::in_place, std::move(items.front()));
      items.pop_front();
    }
    writable.wake_all();
    return taken;
  }

  size_t size() {
    const std::lock_guard lock(mutex);
    return items.size();
  }

  const size_t capacity;
  std::mutex mutex;
  std::deque<T> items;
  std::atomic<size_t> senders = 0;
  std::atomic<bool> receiving = true;  // Changed under the mutex.
  WaitQueue readable;
  WaitQueue writable;
};

}  // namespace detail

/// The sending end of a channel. Copies count: the channel closes when the last one has gone. Usable from any thread
/// and from destructors. An empty Sender (new, reset or moved from) finds the channel closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Sender() {
    if (state_ && --state_->senders == 0) state_->readable.wake_all();
  }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() { *this = Sender(); }

  /// Never waits. The item is moved from only when it was sent.
  SendStatus try_send(T&& item) const { return state_ ? state_->push(item) : SendStatus::Closed; }
  SendStatus try_send(const T& item) const { return try_send(T(item)); }

  /// Source: waits for room; true when sent, false when the receiver has gone.
  auto send(T item) const {
    return Condition(writable(), [state = state_, item = std::move(item)]() mutable -> std::optional<bool> {
      const SendStatus status = state ? state->push(item) : SendStatus::Closed;
      if (status == SendStatus::Full) return std::nullopt;
      return status == SendStatus::Sent;
    });
  }

  /// Source: the receiver has gone.
  auto closed() const {
    return Condition(writable(), [state = state_] { return ready_if<Closed>(!state || !state->receiving); });
  }

  [[nodiscard]] bool is_closed() const { return !state_ || !state_->receiving; }
  [[nodiscard]] size_t size() const { return state_ ? state_->size() : 0; }

 private:
  WaitQueue* writable() const {
    static WaitQueue unused;
    return state_ ? &state_->writable : &unused;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving end of a channel. When it goes, what was queued is destroyed and senders find the channel closed.
/// An empty Receiver (new, reset or moved from) is never ready, which takes it out of a select.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Receiver() {
    close();
    while (try_recv()) {
    }
  }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() { *this = Receiver(); }

  /// Source: the next item, or nothing once the channel is closed and all that was queued has been taken.
  auto recv() {
    return Condition(state_ ? &state_->readable : nullptr, [state = state_] { return state->pop(); });
  }

  /// The next item if one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    auto taken = state_->pop();
    if (!taken) return std::nullopt;
    return std::move(*taken);
  }

  /// Refuses further items; what is queued can still be taken.
  void close() {
    if (!state_) return;
    {
      const std::lock_guard lock(state_->mutex);
      state_->receiving = false;
    }
    state_->writable.wake_all();
    state_->readable.wake_all();
  }

  /// No further item will be sent, though some may still be queued.
  [[nodiscard]] bool is_closed() const { return !state_ || state_->senders == 0 || !state_->receiving; }
  [[nodiscard]] size_t size() const { return state_ ? state_->size() : 0; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A queue of at most `capacity` items, at least one. Memory is taken as items arrive, not in advance.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace kelvaron::runtime
