#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace kelvaron::store {

/// A named thread that works on the disk, and whose body returns once its owner has closed its queue.
class WorkerThread {
 public:
  /// `name` and `role` are literals: the thread's name, and what it is in an operator's words ("the database's
  /// thread").
  static Result<WorkerThread> start(const char* name, const char* role, std::move_only_function<void()> body);

  WorkerThread(WorkerThread&&) noexcept = default;

  /// Gives the thread a moment to close its files, then leaves it to itself: a hung disk must not hold up the exit.
  ~WorkerThread();

  /// Joins a thread that has ended; leaves one that still runs to itself at once, and then returns true.
  bool leave();

  /// How many threads were left running. While one may still run, the process must not end by destroying what that
  /// thread uses: it ends at once instead.
  [[nodiscard]] static size_t left_running();

  /// The roles of the threads left running, in the order they were left.
  [[nodiscard]] static std::vector<std::string> roles_left_running();

 private:
  WorkerThread(const char* role, std::thread thread, std::future<void> finished)
      : role_(role), thread_(std::move(thread)), finished_(std::move(finished)) {}

  bool leave_after(Duration wait);

  const char* role_;
  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace kelvaron::store
