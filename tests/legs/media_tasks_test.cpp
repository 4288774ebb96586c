#include "legs/media_tasks.h"

#include "support/runtime_test.h"

namespace kelvaron::legs {
namespace {

using media::AudioFrame;
namespace event = ai::event;

/// A pump between queues whose far ends the test holds. Each holds two items.
class Pump : public test::RuntimeTest {
 protected:
  runtime::TaskHandle<> start_pump() {
    media::MediaHandles media;
    ai::AiSession session;
    std::tie(heard_, media.inbound_audio) = runtime::channel<AudioFrame>(2);
    std::tie(media.outbound_audio, played_) = runtime::channel<AudioFrame>(2);
    std::tie(session.caller_audio, to_agent_) = runtime::channel<AudioFrame>(2);
    std::tie(spoken_, session.agent_audio) = runtime::channel<AudioFrame>(2);
    std::tie(events_, session.events) = runtime::channel<ai::AiEvent>(2);
    return start(ai_media_pump("call", 0s, std::move(media), std::move(session), outputs_));
  }

  bool is_busy_after(ai::AiEvent event) {
    test::wait(events_.send(std::move(event)));
    settle();
    return outputs_.tool_activity.is_set();
  }

  PumpOutputs outputs_;
  runtime::Sender<AudioFrame> heard_;
  runtime::Sender<AudioFrame> spoken_;
  runtime::Sender<ai::AiEvent> events_;
  runtime::Receiver<AudioFrame> played_;
  runtime::Receiver<AudioFrame> to_agent_;
};

TEST_F(Pump, DropsTheCallersAudioForASlowAgentButNeverTheAgents) {
  start_pump();
  for (int16_t sample = 1; sample <= 5; ++sample) test::wait(heard_.send({sample}));
  settle();
  EXPECT_EQ(to_agent_.try_recv(), AudioFrame{1});
  EXPECT_EQ(log_.count("trame appelant perdue"), 3);

  for (int16_t sample = 1; sample <= 5; ++sample) test::wait(spoken_.send({sample}));
  for (int16_t sample = 1; sample <= 5; ++sample) EXPECT_EQ(test::wait(played_.recv()), AudioFrame{sample});
}

TEST_F(Pump, SpeechThatABargeInOvertakesIsNotPlayedAfterTheFlush) {
  // Of two ready queues either is served first, so it takes a few rounds to see the event win.
  bool overtaken = false;
  for (int round = 0; round < 64 && !overtaken; ++round) {
    const runtime::ScopedTask pump = start_pump();
    on_loop([&] { spoken_.try_send({1}), events_.try_send(event::BargeIn{}); });
    settle();
    overtaken = played_.size() == 0;
  }
  EXPECT_TRUE(overtaken);
}

TEST_F(Pump, IsBusyWhileAnyToolRunsAndNeverAfterItsEnd) {
  start_pump();
  EXPECT_TRUE(is_busy_after(event::ToolStarted{"a"}));
  EXPECT_TRUE(is_busy_after(event::ToolStarted{"b"}));
  EXPECT_TRUE(is_busy_after(event::ToolFinished{"a"}));
  EXPECT_TRUE(is_busy_after(event::ToolFinished{"never started"}));
  EXPECT_FALSE(is_busy_after(event::ToolFinished{"b"}));
  EXPECT_TRUE(is_busy_after(event::ToolStarted{"c"}));
  EXPECT_FALSE(is_busy_after(event::Ended{{ai::ReleaseReason::Kind::Transferred}}));
}

TEST_F(Pump, StopsWhenAnyQueueClosesAndLeavesTheMediaBehind) {
  const std::function<void()> closings[] = {
      [&] { heard_.reset(); },
      [&] { spoken_.reset(); },
      [&] { events_.reset(); },
      [&] { to_agent_.reset(), heard_.try_send({1}); },
      [&] { played_.reset(), spoken_.try_send({1}); },
  };
  for (const auto& close : closings) {
    const auto pump = start_pump();
    close();
    finish(pump);
    EXPECT_TRUE(to_agent_.is_closed());
    EXPECT_TRUE(outputs_.media_handles.take());
  }
}

}  // namespace
}  // namespace kelvaron::legs
