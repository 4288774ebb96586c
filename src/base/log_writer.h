#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelvaron::base {

/// Keeps a slow terminal or a stuck pipe from stalling calls: lines are queued for a thread that writes them, and a
/// line that finds the queue full is dropped.
class LogWriter {
 public:
  static constexpr size_t default_capacity = 128000;

  explicit LogWriter(int descriptor, size_t capacity = default_capacity);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  /// Writes out what is queued. An output that takes nothing holds the exit up for a few seconds at most.
  ~LogWriter();

  void write(const std::string& line);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    size_t lines = 0;
    bool closing = false;
    bool finished = false;
  };

  static void run(const std::shared_ptr<Queue>& queue, int descriptor);

  size_t capacity_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

}  // namespace kelvaron::base
