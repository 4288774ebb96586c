#pragma once

#include <memory>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "runtime/loop.h"
#include "runtime/task.h"
#include "runtime/task_state.h"

namespace kelvaron::runtime {

struct TaskEnded {};

/// Refers to a spawned task, from any thread. Dropping it leaves the task running. An empty one refers to no task:
/// aborting it does nothing and waiting for it never ends.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }

  /// Ends the task at its present or next wait, on its own loop; one that has not started never runs. Returns at
  /// once, so the task must own, or share, all that it and its guards use.
  void abort() const {
    if (state_) state_->abort();
  }

  [[nodiscard]] bool is_finished() const { return state_ && state_->ended.value; }

  /// Source: the task has ended in any way, and its locals and arguments are gone.
  auto ended() const {
    return Condition(queue(), [state = state_] { return ready_if<TaskEnded>(state->ended.value); });
  }

 protected:
  [[nodiscard]] WaitQueue* queue() const { return state_ ? &state_->ended.changed : nullptr; }
  [[nodiscard]] const std::shared_ptr<detail::TaskState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

/// An AbortHandle that can also collect the task's result.
template <class T = void>
class TaskHandle : public AbortHandle {
 public:
  using Slot = std::shared_ptr<std::optional<ValueOf<T>>>;

  TaskHandle() = default;
  TaskHandle(std::shared_ptr<detail::TaskState> task, Slot slot)
      : AbortHandle(std::move(task)), slot_(std::move(slot)) {}

  /// Source: a Result<T, TaskFailure>. The result is moved out, so join once.
  auto join() const {
    return Condition(queue(), [task = state(), slot = slot_]() -> std::optional<Result<T, TaskFailure>> {
      if (!task->ended.value) return std::nullopt;
      if (task->failure) return Result<T, TaskFailure>(std::unexpect, *task->failure);
      if constexpr (std::is_void_v<T>) {
        return Result<T, TaskFailure>();
      } else {
        return Result<T, TaskFailure>(std::in_place, std::move(**slot));
      }
    });
  }

 private:
  Slot slot_;
};

namespace detail {

template <class T>
Task<> store_result(Task<T> task, typename TaskHandle<T>::Slot slot) {
  slot->emplace(co_await std::move(task));
}

std::shared_ptr<TaskState> start_task(Loop& loop, Task<> body);

}  // namespace detail

/// Starts a task on the given loop, from any thread. An exception that leaves it is logged and ends only that task.
template <class T>
TaskHandle<T> spawn_on(Loop& loop, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    return {detail::start_task(loop, std::move(task)), nullptr};
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    return {detail::start_task(loop, detail::store_result(std::move(task), slot)), slot};
  }
}

/// Starts a task on the caller's loop: for the tasks that belong to one call.
template <class T>
TaskHandle<T> spawn(Task<T> task) {
  return spawn_on(Loop::current(), std::move(task));
}

/// Starts a task on the next loop in turn: for a new call or connection.
template <class T>
TaskHandle<T> spawn_on_next_loop(Task<T> task) {
  return spawn_on(Loop::current().runtime().next_loop(), std::move(task));
}

/// Owns a task: aborts it when destroyed or replaced.
class ScopedTask : public AbortHandle {
 public:
  ScopedTask() = default;
  ScopedTask(AbortHandle task) : AbortHandle(std::move(task)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask other) noexcept {
    std::swap<AbortHandle>(*this, other);
    return *this;
  }
  ~ScopedTask() { abort(); }

  /// Lets the task run on unowned.
  AbortHandle release() { return std::exchange<AbortHandle>(*this, {}); }
};

/// Owns any number of tasks, forgets those that have ended, and aborts the rest when destroyed. Thread-safe.
class TaskGroup {
 public:
  ~TaskGroup() { abort_all(); }

  void add(AbortHandle task);
  void abort_all() const;

  /// Waits until every task has ended, those added meanwhile included.
  Task<> join_all() const;

 private:
  [[nodiscard]] AbortHandle any_running() const;

  base::Guarded<std::vector<AbortHandle>> tasks_;
};

/// Awaits what a spawned task returns, for a caller that started it early to wait for it later. A failure of the task
/// is thrown in the caller, as if the task had run there. Join once.
template <class T>
Task<T> result_of(TaskHandle<T> handle) {
  auto result = co_await handle.join();
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

/// Awaits a task that runs on another loop. It is aborted if the caller stops waiting.
template <class T>
Task<T> run_on(Loop* loop, Task<T> task) {
  const TaskHandle<T> handle = spawn_on(*loop, std::move(task));
  const ScopedTask owner(handle);
  co_return co_await result_of(handle);
}

/// Awaits a task that runs to its end even if the caller stops waiting: for a change that must not be left half made.
template <class T>
Task<T> run_to_completion(Task<T> task) {
  co_return co_await result_of(spawn(std::move(task)));
}

}  // namespace kelvaron::runtime
