#include "runtime/blocking.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "base/thread.h"

namespace kelvaron::runtime::detail {
namespace {

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    const std::lock_guard lock(mutex_);
    if (jobs_.size() >= idle_ && threads_ < max_threads) start_thread();
    jobs_.push_back(std::move(job));
    queued_.notify_one();
  }

 private:
  static constexpr size_t max_threads = 512;
  static constexpr Duration keep_alive = 5s;

  void start_thread() {
    try {
      std::thread(&BlockingPool::work, this).detach();
      ++threads_;
      ++idle_;
    } catch (const std::system_error&) {
      if (threads_ == 0) throw;  // Otherwise the job waits for a thread that exists.
    }
  }

  void work() {
    base::name_this_thread("kelvaron-block");
    std::unique_lock lock(mutex_);
    while (queued_.wait_for(lock, keep_alive, [this] { return !jobs_.empty(); })) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++idle_;
    }
    --idle_;
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::move_only_function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

void submit_blocking(std::move_only_function<void()> job) {
  // Never destroyed: the process may exit while a look-up still hangs in one of its threads.
  static auto* const pool = new BlockingPool;
  pool->submit(std::move(job));
}

ThreadWaker::ThreadWaker() : outer_(std::exchange(polling, this)) {}

ThreadWaker::~ThreadWaker() {
  polling = outer_;
}

void ThreadWaker::wake() {
  const std::lock_guard lock(mutex_);
  pending_ = true;
  woken_.notify_one();
}

void ThreadWaker::wake_at(Instant when) {
  wake_at_ = std::min(wake_at_, when);
  if (!clock_changes_) clock_changes_.emplace().join(clock_control::changes(), *this);
}

bool ThreadWaker::sleep(Instant limit) {
  const Duration left = limit - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return false;
  const Duration length = std::min<Duration>({left, time_until(std::exchange(wake_at_, Instant::max())), 1h});
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, length, [this] { return pending_; });
  pending_ = false;
  return true;
}

}  // namespace kelvaron::runtime::detail
