#pragma once

#include <memory>

#include "runtime/source.h"

namespace kelvaron::runtime {

/// A number of permits that tasks borrow. Copies share them.
class Semaphore {
  struct State {
    std::atomic<size_t> available;
    WaitQueue released;
  };

 public:
  /// Goes back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit other) noexcept {
      state_.swap(other.state_);
      return *this;
    }
    ~Permit();

   private:
    friend Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  explicit Semaphore(size_t permits) : state_(std::make_shared<State>(permits)) {}

  [[nodiscard]] std::optional<Permit> try_acquire() const { return take(state_); }
  [[nodiscard]] size_t available() const { return state_->available; }

  /// Source: a Permit.
  auto acquire() const {
    return Condition(&state_->released, [state = state_] { return take(state); });
  }

 private:
  static std::optional<Permit> take(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

/// A lock that may be held across waits. Copies share it.
class Mutex {
 public:
  using Guard = Semaphore::Permit;

  /// Source: a Guard.
  auto lock() const { return semaphore_.acquire(); }

 private:
  Semaphore semaphore_{1};
};

}  // namespace kelvaron::runtime
