#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/source.h"

namespace kelvaron::runtime {

template <class T = void>
class Task;

/// What a Task<void> yields where a value is needed.
struct Done {};

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Done, T>;

namespace detail {

class Wait {
 public:
  virtual bool ready() = 0;

 protected:
  ~Wait() = default;
};

/// A chain of coroutines that call each other, and the wait at which the innermost one stands.
class Fiber {
 public:
  explicit Fiber(std::coroutine_handle<> start) : next_(start) {}

  /// Runs the chain to its next wait or its end, if what it waits for is ready.
  void drive() {
    if (wait_ != nullptr && !wait_->ready()) return;
    Fiber* const outer = std::exchange(running, this);
    next_.resume();
    running = outer;
  }

  static void suspend(std::coroutine_handle<> coroutine, Wait& wait) {
    running->next_ = coroutine;
    running->wait_ = &wait;
  }

 private:
  static inline thread_local Fiber* running = nullptr;

  std::coroutine_handle<> next_;
  Wait* wait_ = nullptr;
};

template <Source S>
class SourceAwaiter final : Wait {
 public:
  explicit SourceAwaiter(S& source) : source_(source) {}

  bool await_ready() { return !Waker::current().should_pause() && ready(); }
  void await_suspend(std::coroutine_handle<> coroutine) { Fiber::suspend(coroutine, *this); }
  SourceValue<S> await_resume() { return std::move(*value_); }

 private:
  bool ready() override {
    auto value = source_.poll();
    if (value.has_value()) value_.emplace(std::move(*value));
    return value_.has_value();
  }

  S& source_;
  std::optional<SourceValue<S>> value_;
};

template <class T>
struct TaskAwaiter {
  bool await_ready() const { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) {
    task.handle_.promise().caller = caller;
    return task.handle_;
  }
  T await_resume() { return static_cast<T>(task.handle_.promise().take()); }

  Task<T> task;
};

struct ReturnToCaller {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> /*self*/) const noexcept { return caller; }
  void await_resume() const noexcept {}

  std::coroutine_handle<> caller;
};

template <class T>
struct PromiseBase {
  std::suspend_always initial_suspend() const noexcept { return {}; }
  ReturnToCaller final_suspend() const noexcept { return {caller}; }
  void unhandled_exception() { exception = std::current_exception(); }

  template <Source S>
  SourceAwaiter<std::remove_reference_t<S>> await_transform(S&& source) {
    return SourceAwaiter<std::remove_reference_t<S>>(source);
  }
  template <class U>
  TaskAwaiter<U> await_transform(Task<U>&& task) {
    return {std::move(task)};
  }

  ValueOf<T> take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }

  std::coroutine_handle<> caller = std::noop_coroutine();
  std::exception_ptr exception;
  std::optional<ValueOf<T>> value;
};

template <class T>
struct Promise : PromiseBase<T> {
  template <class U = T>
  void return_value(U&& result) {
    this->value.emplace(std::forward<U>(result));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  void return_void() { value.emplace(); }
};

}  // namespace detail

/// A coroutine. It does nothing until it is awaited, spawned or given to `select`, and it can itself await other
/// Tasks and any source.
///
/// Destroying a Task that stands at a wait ends it there: its locals are destroyed, innermost first, so guards run,
/// and no further line of it does. That is how aborts and time-outs work, and there is nothing to catch.
///
/// A coroutine takes its arguments by value, and a coroutine lambda captures nothing, because it outlives the
/// expression that called it. A member coroutine needs its object to outlive it.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ~Task() {
    if (handle_) handle_.destroy();
  }

 private:
  friend detail::TaskAwaiter<T>;
  template <class>
  friend class InProgress;

  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

/// A Task as a source: it advances whenever it is polled and is ready, once, with its result. `select` and `timeout`
/// wrap a Task in one and so end it when something else comes first; to keep it going through several waits, make
/// one a local variable and pass that.
template <class T>
class [[nodiscard]] InProgress {
 public:
  explicit InProgress(Task<T> task) : task_(std::move(task)), fiber_(task_.handle_) {}

  std::optional<ValueOf<T>> poll() {
    if (task_.handle_.done()) return std::nullopt;
    fiber_.drive();
    if (!task_.handle_.done()) return std::nullopt;
    return std::optional<ValueOf<T>>(std::in_place, task_.handle_.promise().take());
  }

 private:
  Task<T> task_;
  detail::Fiber fiber_;
};

}  // namespace kelvaron::runtime

namespace kelvaron {
using runtime::Task;
}  // namespace kelvaron
