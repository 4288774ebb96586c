#include "runtime/channel.h"

#include <numeric>

#include "runtime/oneshot.h"
#include "support/runtime_test.h"

namespace kelvaron::runtime {
namespace {

using ChannelTest = test::RuntimeTest;
using test::wait;

TEST_F(ChannelTest, TellsFullFromClosedAndKeepsARefusedItem) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>(1);
  EXPECT_EQ(sender.try_send(std::make_unique<int>(1)), SendStatus::Sent);
  auto item = std::make_unique<int>(2);
  EXPECT_EQ(sender.try_send(std::move(item)), SendStatus::Full);
  receiver.reset();
  EXPECT_EQ(sender.try_send(std::move(item)), SendStatus::Closed);
  EXPECT_NE(item, nullptr);
}

TEST_F(ChannelTest, IsDrainedBeforeTheLastSendersEndIsSeen) {
  auto [sender, receiver] = channel<int>(4);
  Sender<int> copy = sender;
  const auto sum = start([](Receiver<int> numbers) -> Task<int> {
    int total = 0;
    while (const auto number = co_await numbers.recv()) total += *number;
    co_return total;
  }(std::move(receiver)));
  sender.reset();
  settle();
  EXPECT_FALSE(sum.is_finished());
  on_loop([&] {
    copy.try_send(1);
    copy.try_send(2);
    copy.reset();
  });
  EXPECT_EQ(finish(sum), 3);
}

TEST_F(ChannelTest, ADroppedReceiverWakesSendersAndDropsQueuedReplies) {
  auto [sender, receiver] = channel<OneshotSender<int>>(1);
  auto [reply, answer] = oneshot<int>();
  sender.try_send(std::move(reply));
  const auto blocked =
      start([](Sender<OneshotSender<int>> full) -> Task<bool> { co_return co_await full.send({}); }(sender));
  settle();
  receiver.reset();
  EXPECT_FALSE(finish(blocked));
  EXPECT_EQ(wait(answer.recv()), std::nullopt);
  wait(sender.closed());
}

template <class S>
Task<bool> signal_then_wait(Flag waiting, S source) {
  waiting.set();
  co_return static_cast<bool>(co_await std::move(source));
}

// A plain thread drops one end just as the task on the other goes from its first look at the channel to waiting.
TEST_F(ChannelTest, AnEndDroppedByAnotherThreadAlwaysWakesTheOtherSide) {
  for (int i = 0; i < 200; ++i) {
    auto [sender, receiver] = channel<int>(1);
    const Flag receiving;
    const auto received = start(signal_then_wait(receiving, receiver.recv()));
    wait(receiving.wait());
    sender.reset();
    ASSERT_FALSE(finish(received));

    auto [full, taker] = channel<int>(1);
    full.try_send(0);
    const Flag sending;
    const auto sent = start(signal_then_wait(sending, full.send(1)));
    wait(sending.wait());
    taker.reset();
    ASSERT_FALSE(finish(sent));
  }
}

Task<> send_range(Sender<int> sender, int first, int count) {
  for (int i = first; i < first + count; ++i) co_await sender.send(i);
}

Task<std::vector<int>> collect(Receiver<int> a, Receiver<int> b) {
  std::vector<int> seen;
  while (a || b) {
    // The timer is often ready together with a message, which must not cost the message.
    auto event = co_await select(a.recv(), b.recv(), sleep_for(1us));
    if (event.index() == 2) continue;
    const auto item = event.index() == 0 ? std::get<0>(event) : std::get<1>(event);
    if (item) {
      seen.push_back(*item);
    } else {
      (event.index() == 0 ? a : b).reset();
    }
  }
  co_return seen;
}

TEST_F(ChannelTest, SelectNeitherLosesNorDoublesUnderRacingThreads) {
  constexpr int each = 10'000;
  auto [to_a, a] = channel<int>(2);
  auto [to_b, b] = channel<int>(1);
  const auto collector = start(collect(std::move(a), std::move(b)));
  spawn_on(loop(0), send_range(to_a, 0, each));
  spawn_on(loop(1), send_range(std::move(to_a), each, each));
  spawn_on(loop(1), send_range(to_b, 2 * each, each));
  for (int i = 3 * each; i < 4 * each; ++i) ASSERT_TRUE(wait_blocking(to_b.send(i)));
  to_b.reset();

  std::vector<int> seen = finish(collector);
  std::ranges::sort(seen);
  std::vector<int> expected(4 * each);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kelvaron::runtime
