#pragma once

#include <functional>
#include <future>
#include <thread>

#include "base/result.h"
#include "base/time.h"

namespace kelvaron::store {

/// A named thread that works on the disk, and whose body returns once its owner has closed its queue.
class WorkerThread {
 public:
  /// `name` is a literal.
  static Result<WorkerThread> start(const char* name, std::move_only_function<void()> body);

  WorkerThread(WorkerThread&&) noexcept = default;

  /// Gives the thread a moment to close its files, then leaves it to itself: a hung disk must not hold up the exit.
  ~WorkerThread();

  /// Joins a thread that has ended; leaves one that still runs to itself at once.
  void leave();

  /// How many threads were left running. While one may still run, the process must not end by destroying what that
  /// thread uses: it ends at once instead.
  [[nodiscard]] static size_t left_running();

 private:
  WorkerThread(std::thread thread, std::future<void> finished)
      : thread_(std::move(thread)), finished_(std::move(finished)) {}

  void leave_after(Duration wait);

  std::thread thread_;
  std::future<void> finished_;
};

}  // namespace kelvaron::store
