#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "runtime/source.h"

namespace boost::asio {
class io_context;  // NOLINT(readability-identifier-naming)
}

namespace kelvaron::runtime {

class Runtime;

namespace detail {
class TaskState;
}

/// One thread with its io_context, timers and tasks. A task stays on the loop it was spawned on, so tasks that share
/// a loop never run at the same time. Nothing may block it: see run_blocking.
class Loop {
 public:
  using Timers = std::multimap<Instant, detail::TaskState*>;

  /// What a test needs to tell that the loop has nothing left to do at the present time.
  struct Activity {
    uint64_t turns;
    bool busy;
    std::optional<Instant> next_timer;
  };

  explicit Loop(Runtime& runtime);
  ~Loop();

  /// The loop of the calling thread, which must have one.
  static Loop& current();
  [[nodiscard]] bool is_current() const;

  [[nodiscard]] Runtime& runtime() const { return runtime_; }

  /// For code that owns sockets. What is made from it must go before the Runtime does.
  [[nodiscard]] boost::asio::io_context& io() const;

  /// Runs a function on this loop, later. From any thread.
  void post(std::move_only_function<void()> function);

  /// Only on this loop.
  [[nodiscard]] Activity activity() const;

 private:
  friend Runtime;
  friend detail::TaskState;
  class Reactor;

  void run();
  void stop();
  void run_ready_tasks();
  void fire_timers();
  void schedule(std::shared_ptr<detail::TaskState> task);
  void abort_tasks();

  Runtime& runtime_;
  std::unique_ptr<Reactor> reactor_;

  // Owned by the loop's thread.
  std::deque<std::shared_ptr<detail::TaskState>> ready_;
  std::unordered_set<std::shared_ptr<detail::TaskState>> tasks_;
  Timers timers_;
  uint64_t turns_ = 0;
  bool closing_ = false;
  bool stopped_ = false;

  std::thread thread_;
};

/// The loops of the process.
class Runtime {
 public:
  /// Throws when threads or descriptors cannot be had.
  explicit Runtime(size_t loop_count = available_cores());
  /// Aborts every task, waits until all have unwound, and ends the threads. Not from one of its own loops.
  ~Runtime();

  static size_t available_cores();

  /// Each loop in turn.
  [[nodiscard]] Loop& next_loop();
  [[nodiscard]] const std::vector<std::unique_ptr<Loop>>& loops() const { return loops_; }

  /// Tasks spawned and not yet ended.
  [[nodiscard]] size_t task_count() const { return task_count_; }

 private:
  friend detail::TaskState;

  std::atomic<size_t> next_ = 0;
  std::atomic<size_t> task_count_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace kelvaron::runtime
