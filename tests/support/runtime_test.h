#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <source_location>

#include "runtime/blocking.h"
#include "runtime/spawn.h"
#include "support/log_capture.h"

namespace kelvaron::test {

/// How long a test waits, in real time, for something that must happen. Only a failing test waits it out.
inline constexpr Duration patience = 60s;

[[noreturn]] void give_up_waiting(std::source_location where);

/// Blocks the test's thread on a temporary source: `wait(events.recv())`. Fails the test if nothing comes.
template <runtime::Source S>
runtime::SourceValue<S> wait(S source, std::source_location where = std::source_location::current()) {
  auto value = runtime::wait_blocking_for(patience, std::move(source));
  if (!value.has_value()) give_up_waiting(where);
  return std::move(*value);
}

/// For state that offers nothing to wait on: `ASSERT_TRUE(eventually([&] { return pool.available() == 2; }))`.
[[nodiscard]] bool eventually(const std::function<bool()>& condition);

/// A running runtime and a captured log. The test itself stays on a plain thread, where ASSERT works, and hands
/// coroutines to the loops. Members of a derived fixture are destroyed before the runtime, as sockets must be.
class RuntimeTest : public testing::Test {
 protected:
  ~RuntimeTest() override;

  [[nodiscard]] runtime::Loop& loop(size_t index = 0) const { return *runtime_.loops().at(index); }

  /// Starts a task on the first loop.
  template <class T>
  runtime::TaskHandle<T> start(Task<T> task) {
    return runtime::spawn_on(loop(), std::move(task));
  }

  /// The result of a started task.
  template <class T>
  static T finish(const runtime::TaskHandle<T>& task, std::source_location where = std::source_location::current()) {
    auto result = wait(task.join(), where);
    if (!result) throw std::runtime_error(result.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  /// Runs a task to its end.
  template <class T>
  T run(Task<T> task, std::source_location where = std::source_location::current()) {
    return finish(start(std::move(task)), where);
  }

  /// Calls a plain function on the first loop, for code that spawns or owns sockets.
  template <class Function>
  auto on_loop(Function function) {
    return run([](Function call) -> Task<std::invoke_result_t<Function&>> { co_return call(); }(std::move(function)));
  }

  /// Stops the clock: from here on only advance moves it, so no time-out can fire behind the test's back.
  static void freeze_clock() { runtime::clock_control::set_frozen(true); }

  /// Moves the clock on, stopping at each timer on the way until the loops have done all that it set off. Work on
  /// other threads (the blocking pool, a fake's own thread) is not waited for.
  void advance(Duration length);

  /// Returns once the loops have nothing left to do at the present time, with the earliest timer they hold.
  std::optional<Instant> settle();

  LogCapture log_;
  runtime::Runtime runtime_{2};
};

}  // namespace kelvaron::test
