#pragma once

#include <memory>

#include "runtime/source.h"

namespace kelvaron::runtime {

namespace detail {

struct WatchedBit {
  void set() {
    value = true;
    changed.wake_all();
  }

  std::atomic<bool> value = false;
  WaitQueue changed;
};

}  // namespace detail

struct Raised {};

/// A boolean that goes from false to true once, watched by any number of tasks. Copies share it.
class Flag {
 public:
  void set() const { bit_->set(); }
  [[nodiscard]] bool is_set() const { return bit_->value; }

  /// Source: the flag is set.
  auto wait() const {
    return Condition(&bit_->changed, [bit = bit_] { return ready_if<Raised>(bit->value); });
  }

 private:
  std::shared_ptr<detail::WatchedBit> bit_ = std::make_shared<detail::WatchedBit>();
};

struct Notified {};

/// A wake-up that is kept until one waiter takes it; several before that count as one. Copies share it.
class Notify {
 public:
  void notify() const { bit_->set(); }

  /// Source: takes the wake-up.
  auto notified() const {
    return Condition(&bit_->changed, [bit = bit_] { return ready_if<Notified>(bit->value.exchange(false)); });
  }

 private:
  std::shared_ptr<detail::WatchedBit> bit_ = std::make_shared<detail::WatchedBit>();
};

}  // namespace kelvaron::runtime
