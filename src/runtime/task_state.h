#pragma once

#include <memory>
#include <string>

#include "runtime/flag.h"
#include "runtime/loop.h"
#include "runtime/task.h"

namespace kelvaron::runtime {

/// Why a spawned task gave no result.
struct TaskFailure {
  bool aborted = false;
  std::string what;  ///< The text of the exception that ended it, when it was not aborted.

  [[nodiscard]] std::string to_string() const { return aborted ? "task was aborted" : "task failed: " + what; }
};

namespace detail {

/// A spawned task as its loop runs it. Used through runtime/spawn.h.
class TaskState final : public Waker, public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(Loop& loop, Task<> body);

  // From any thread.
  void wake() override;
  void abort();
  WatchedBit ended;
  std::optional<TaskFailure> failure;  // Settled before `ended` is set.

  // On the task's loop.
  void run();
  void on_timer();

 private:
  void wake_at(Instant when) override;
  bool should_pause() override;
  bool advance();
  void cancel_timer();
  void finish();

  Loop& loop_;
  std::atomic<bool> scheduled_ = false;
  std::atomic<bool> aborted_ = false;

  // Owned by the loop's thread.
  std::optional<InProgress<void>> body_;
  std::optional<Loop::Timers::iterator> timer_;
  int waits_left_ = 0;
  bool started_ = false;
};

}  // namespace detail
}  // namespace kelvaron::runtime
