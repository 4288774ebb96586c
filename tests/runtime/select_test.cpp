#include "runtime/select.h"

#include "support/runtime_test.h"

namespace kelvaron::runtime {
namespace {

using SelectTest = test::RuntimeTest;
using test::wait;

TEST_F(SelectTest, StarvesNoReadySourceAndSkipsThoseSwitchedOff) {
  const Flag set;
  set.set();
  const std::optional<Flag> absent;
  std::array<int, 4> taken{};
  for (int i = 0; i < 200; ++i) {
    ++taken[wait(select(set.wait(), when(false, set.wait()), if_present(absent, &Flag::wait),
                        if_present(&set, &Flag::wait)))
                .index()];
  }
  EXPECT_THAT(taken, testing::ElementsAre(testing::Gt(0), 0, 0, testing::Gt(0)));
}

TEST_F(SelectTest, AKeptTaskGoesOnAcrossWaits) {
  freeze_clock();
  const auto ticks = start([]() -> Task<int> {
    InProgress slow([]() -> Task<> {
      co_await sleep_for(2s);
      co_await sleep_for(1500ms);
    }());
    Interval second(1s);
    int count = 0;
    while (std::holds_alternative<Tick>(co_await select(slow, second))) ++count;
    co_return count;
  }());
  advance(3499ms);
  EXPECT_FALSE(ticks.is_finished());
  advance(1ms);
  EXPECT_EQ(finish(ticks), 3);
}

TEST_F(SelectTest, ATimeoutTakesWhatIsReadyAndNeverOverflows) {
  auto [sender, receiver] = channel<int>(1);
  EXPECT_FALSE(wait(timeout(1ms, receiver.recv())));
  sender.try_send(5);
  EXPECT_EQ(wait(timeout(0s, receiver.recv())).value(), 5);

  const auto patient = start([](Receiver<int> numbers) -> Task<bool> {
    co_return (co_await timeout(Duration::max(), numbers.recv())).has_value();
  }(std::move(receiver)));
  advance(24h);
  sender.try_send(6);
  EXPECT_TRUE(finish(patient));
}

TEST_F(SelectTest, AnIntervalSkipsMissedTicksAndStaysOnItsGrid) {
  freeze_clock();
  const Instant origin = now();
  const auto ticks = start([](Interval interval) -> Task<std::pair<Tick, Tick>> {
    const Tick late = co_await interval;
    co_return {late, co_await interval};
  }(Interval(20ms)));
  clock_control::skip(70ms);
  advance(10ms);
  const auto [late, next] = finish(ticks);
  EXPECT_EQ(late.skipped, 2);
  EXPECT_EQ(late.due, origin + 60ms);
  EXPECT_EQ(next.skipped, 0);
  EXPECT_EQ(next.due, origin + 80ms);
}

TEST_F(SelectTest, NotificationsDoNotAddUp) {
  const Notify notify;
  notify.notify();
  notify.notify();
  wait(notify.notified());
  EXPECT_FALSE(wait(timeout(0s, notify.notified())));
}

}  // namespace
}  // namespace kelvaron::runtime
