#include "runtime/task_state.h"

#include "base/log.h"

namespace kelvaron::runtime::detail {
namespace {

constexpr std::string_view log_target = "kelvaron_runtime::task";

/// A task whose sources are always ready lets the others run after this many waits.
constexpr int waits_per_turn = 128;

}  // namespace

TaskState::TaskState(Loop& loop, Task<> body) : loop_(loop), body_(std::in_place, std::move(body)) {
  ++loop.runtime().task_count_;
}

void TaskState::wake() {
  if (!scheduled_.exchange(true)) loop_.schedule(shared_from_this());
}

void TaskState::abort() {
  aborted_ = true;
  wake();
}

// A task has one timer, for the earliest time that anything asked for. It is not taken back when a wait ends: firing
// for nothing costs one poll, and a loop that waits on the same far deadline for every frame costs nothing.
void TaskState::wake_at(Instant when) {
  if (timer_ && (*timer_)->first <= when) return;
  cancel_timer();
  timer_ = loop_.timers_.emplace(when, this);
}

void TaskState::cancel_timer() {
  if (timer_) loop_.timers_.erase(*timer_);
  timer_.reset();
}

void TaskState::on_timer() {
  cancel_timer();
  wake();
}

bool TaskState::should_pause() {
  if (--waits_left_ > 0 && !aborted_) return false;
  wake();
  return true;
}

void TaskState::run() {
  if (!body_) return;
  if (!std::exchange(started_, true)) {
    loop_.tasks_.insert(shared_from_this());
    if (loop_.closing_) aborted_ = true;
  }
  scheduled_.exchange(false);  // A read as well, to see all that a waker did before it found the flag set.
  if (advance()) finish();
}

bool TaskState::advance() {
  if (aborted_) {
    failure = TaskFailure{.aborted = true};
    return true;
  }
  polling = this;
  waits_left_ = waits_per_turn;
  try {
    return body_->poll().has_value();
  } catch (const std::exception& exception) {
    failure = TaskFailure{.what = exception.what()};
  } catch (...) {
    failure = TaskFailure{.what = "unknown exception"};
  }
  LOG_ERROR(log_target, "task failed", {"error", failure->what});
  return true;
}

void TaskState::finish() {
  scheduled_ = true;  // For good: a handle may outlive the loop, and must not reach it again.
  body_.reset();
  cancel_timer();
  loop_.tasks_.erase(shared_from_this());
  std::atomic<size_t>& count = loop_.runtime().task_count_;
  const bool last = --count == 0;
  ended.set();
  if (last) count.notify_all();
}

}  // namespace kelvaron::runtime::detail
