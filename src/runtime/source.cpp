#include "runtime/source.h"

namespace kelvaron::runtime {

void WaitQueue::wake_subscribers() {
  const std::lock_guard lock(mutex_);
  for (Subscription* entry = first_; entry != nullptr; entry = entry->next_) entry->waker_->wake();
}

void Subscription::join(WaitQueue& queue, Waker& waker) {
  queue_ = &queue;
  waker_ = &waker;
  const std::lock_guard lock(queue.mutex_);
  previous_ = std::exchange(queue.last_, this);
  (previous_ != nullptr ? previous_->next_ : queue.first_) = this;
  queue.occupied_ = true;
}

void Subscription::leave() {
  const std::lock_guard lock(queue_->mutex_);
  (previous_ != nullptr ? previous_->next_ : queue_->first_) = next_;
  (next_ != nullptr ? next_->previous_ : queue_->last_) = previous_;
  queue_->occupied_.store(queue_->first_ != nullptr, std::memory_order_relaxed);
}

}  // namespace kelvaron::runtime
