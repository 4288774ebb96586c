#include "support/runtime_test.h"

#include <thread>

namespace kelvaron::test {

void give_up_waiting(std::source_location where) {
  throw std::runtime_error(fmt::format("{}:{}: the wait never ended", where.file_name(), where.line()));
}

bool eventually(const std::function<bool()>& condition) {
  const Instant end = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

RuntimeTest::~RuntimeTest() {
  runtime::clock_control::set_frozen(false);
}

void RuntimeTest::advance(Duration length) {
  const Instant end = runtime::deadline_after(length);
  for (auto next = settle(); runtime::now() < end; next = settle()) {
    runtime::clock_control::skip(runtime::time_until(std::min(next.value_or(end), end)));
  }
}

// A look at one loop can miss a wake-up or a loopback datagram that is on its way from another, so it takes several
// rounds in which no task has run anywhere.
std::optional<Instant> RuntimeTest::settle() {
  constexpr int quiet_rounds_needed = 3;
  std::optional<Instant> next_timer;
  uint64_t previous_turns = 0;
  for (int quiet_rounds = 0; quiet_rounds < quiet_rounds_needed;) {
    uint64_t turns = 0;
    bool busy = false;
    next_timer.reset();
    for (const auto& each : runtime_.loops()) {
      auto [reply, answer] = runtime::oneshot<runtime::Loop::Activity>();
      each->post([target = each.get(), reply = std::move(reply)]() mutable { reply.send(target->activity()); });
      const runtime::Loop::Activity activity = wait(answer.recv()).value();
      turns += activity.turns;
      busy = busy || activity.busy;
      if (activity.next_timer) next_timer = std::min(*activity.next_timer, next_timer.value_or(Instant::max()));
    }
    quiet_rounds = !busy && turns == previous_turns ? quiet_rounds + 1 : 0;
    previous_turns = turns;
  }
  return next_timer;
}

}  // namespace kelvaron::test
