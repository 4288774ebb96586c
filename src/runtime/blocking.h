#pragma once

#include <condition_variable>
#include <functional>

#include "runtime/oneshot.h"
#include "runtime/select.h"

// The two bridges between tasks and plain threads.

namespace kelvaron::runtime {

namespace detail {

/// Runs a job on the blocking pool, which starts a thread whenever none is idle: a job that hangs holds up no other.
void submit_blocking(std::move_only_function<void()> job);

/// Lets a plain thread poll a source.
class ThreadWaker final : public Waker {
 public:
  ThreadWaker();
  ~ThreadWaker();

  /// Returns when woken or at the time asked for; false once the real time is past `limit`.
  bool sleep(Instant limit);

 private:
  void wake() override;
  void wake_at(Instant when) override;

  Waker* outer_;
  Instant wake_at_ = Instant::max();
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
  std::optional<Subscription> clock_changes_;
};

}  // namespace detail

/// Awaits a function that blocks (name resolution, file work) without holding up a loop. If the caller stops waiting,
/// the function still finishes, unheard: it must own what it uses.
template <class Function>
Task<std::invoke_result_t<Function&>> run_blocking(Function function) {
  using T = std::invoke_result_t<Function&>;
  using Outcome = std::variant<ValueOf<T>, std::exception_ptr>;
  auto [reply, answer] = oneshot<Outcome>();
  detail::submit_blocking([function = std::move(function), reply = std::move(reply)]() mutable {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        function();
        reply.send(Done{});
      } else {
        reply.send(Outcome(std::in_place_index<0>, function()));
      }
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Sent only once the handler has let go of it, so that this thread holds no reference that could be the last: the
    // exception is then freed where it is received, after everything that reads it.
    reply.send(Outcome(std::in_place_index<1>, std::move(failure)));
  });
  Outcome outcome = *co_await answer.recv();
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return static_cast<T>(std::get<0>(std::move(outcome)));
}

/// Blocks a plain thread on a temporary source, for at most `limit` of real time, whatever a test does to the clock.
/// Never on a loop.
template <Source S>
std::optional<SourceValue<S>> wait_blocking_for(Duration limit, S source) {
  const Instant end = base::saturating_add(std::chrono::steady_clock::now(), limit);
  detail::ThreadWaker waker;
  S polled(std::move(source));  // Goes before the waker that it subscribes.
  for (;;) {
    if (auto value = polled.poll(); value.has_value()) return value;
    if (!waker.sleep(end)) return std::nullopt;
  }
}

/// `wait_blocking(jobs.recv())`, `wait_blocking(timeout(1s, jobs.recv()))`.
template <Source S>
SourceValue<S> wait_blocking(S source) {
  return *wait_blocking_for(Duration::max(), std::move(source));
}

}  // namespace kelvaron::runtime
