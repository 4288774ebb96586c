#include "runtime/loop.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>

#include "base/thread.h"
#include "runtime/clock.h"
#include "runtime/task_state.h"

namespace kelvaron::runtime {
namespace {

namespace asio = boost::asio;

/// Tasks that keep waking each other get this many turns before sockets and timers are looked at again.
constexpr int turns_between_polls = 128;

/// A far deadline is approached in steps, so that adding it to the real time cannot overflow.
constexpr Duration longest_sleep = 1h;

thread_local Loop* this_thread_loop = nullptr;

}  // namespace

/// The io_context, with one real timer that stands in for the earliest of the loop's own.
class Loop::Reactor final : Waker {
 public:
  explicit Reactor(Loop& loop) : loop_(loop) { clock_changes_.join(clock_control::changes(), *this); }

  void wake_at(Instant when) override {
    if (when >= armed_for_ || (clock_control::is_frozen() && when > now())) return;
    armed_for_ = when;
    timer_.expires_after(std::min(time_until(when), longest_sleep));
    timer_.async_wait([this](boost::system::error_code error) {
      if (!error) on_time();
    });
  }

  asio::io_context io{1};

 private:
  void wake() override {
    asio::post(io, [this] { on_time(); });
  }

  void on_time() {
    armed_for_ = Instant::max();
    loop_.fire_timers();
  }

  Loop& loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  asio::steady_timer timer_{io};
  Instant armed_for_ = Instant::max();
  Subscription clock_changes_;
};

Loop::Loop(Runtime& runtime)
    : runtime_(runtime), reactor_(std::make_unique<Reactor>(*this)), thread_(&Loop::run, this) {}

Loop::~Loop() {
  stop();
}

void Loop::stop() {
  if (!thread_.joinable()) return;
  post([this] { stopped_ = true; });
  thread_.join();
}

Loop& Loop::current() {
  if (this_thread_loop == nullptr) throw std::logic_error("this thread has no event loop");
  return *this_thread_loop;
}

bool Loop::is_current() const {
  return this_thread_loop == this;
}

asio::io_context& Loop::io() const {
  return reactor_->io;
}

void Loop::post(std::move_only_function<void()> function) {
  asio::post(io(), std::move(function));
}

Loop::Activity Loop::activity() const {
  const auto next_timer = timers_.empty() ? std::nullopt : std::optional(timers_.begin()->first);
  return {turns_, !ready_.empty() || (next_timer && *next_timer <= now()), next_timer};
}

// The tasks that a socket event wakes run before the next event is handled, so a frame crosses all its hops while it
// is in the cache, and a hop costs neither a lock nor a system call.
void Loop::run() {
  base::name_this_thread("kelvaron-loop");
  this_thread_loop = this;
  while (!stopped_) {
    if (!timers_.empty()) reactor_->wake_at(timers_.begin()->first);
    if (ready_.empty()) {
      io().run_one();
    } else {
      io().poll();
    }
    run_ready_tasks();
  }
}

void Loop::run_ready_tasks() {
  for (int turn = 0; turn < turns_between_polls && !ready_.empty(); ++turn, ++turns_) {
    const auto task = std::move(ready_.front());
    ready_.pop_front();
    task->run();
  }
}

void Loop::fire_timers() {
  const Instant current = now();
  while (!timers_.empty() && timers_.begin()->first <= current) timers_.begin()->second->on_timer();
}

void Loop::schedule(std::shared_ptr<detail::TaskState> task) {
  if (is_current()) {
    ready_.push_back(std::move(task));
  } else {
    asio::post(io(), [this, task = std::move(task)]() mutable { ready_.push_back(std::move(task)); });
  }
}

void Loop::abort_tasks() {
  closing_ = true;
  for (const auto& task : tasks_) task->abort();
}

Runtime::Runtime(size_t loop_count) {
  std::signal(SIGPIPE, SIG_IGN);  // A peer that has gone is an error of the write, not the end of the process.
  for (size_t i = 0; i < loop_count; ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

Runtime::~Runtime() {
  for (const auto& loop : loops_) loop->post([target = loop.get()] { target->abort_tasks(); });
  while (const size_t left = task_count_) task_count_.wait(left);
  // Functions that the last tasks posted may refer to any loop, so all stop before one goes.
  for (const auto& loop : loops_) loop->stop();
}

size_t Runtime::available_cores() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

Loop& Runtime::next_loop() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace kelvaron::runtime
