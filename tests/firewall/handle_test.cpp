#include "firewall/handle.h"

#include "support/runtime_test.h"

namespace kelvaron::firewall {
namespace {

/// The test stands where the worker would.
class Handle : public test::RuntimeTest {
 protected:
  Handle() {
    freeze_clock();
    auto [sender, receiver] = runtime::channel<FirewallCommand>(1);
    handle_ = FirewallHandle(std::move(sender));
    commands_ = std::move(receiver);
  }

  template <class Command>
  Command next() {
    return std::get<Command>(test::wait(commands_.recv()).value());
  }

  FirewallHandle handle_;
  runtime::Receiver<FirewallCommand> commands_;
};

TEST_F(Handle, AnOpeningThatDoesNotSucceedIsUndone) {
  using Ending = std::function<void(Open&, const runtime::AbortHandle&)>;
  const std::pair<std::string, Ending> cases[] = {
      {"firewall update command failed: no",
       [](Open& open, auto&) { open.reply.send(fail(FirewallError::command_failed("no"))); }},
      {"firewall worker channel closed", [](Open& open, auto&) { open.reply = {}; }},
      {"firewall operation timed out after 5s", [this](Open&, auto&) { advance(5s); }},
      {"task was aborted", [](Open&, auto& opener) { opener.abort(); }},
  };
  uint64_t previous_generation = 0;
  for (const auto& [error, end] : cases) {
    const auto opener = start(handle_.open(20002));
    auto open = next<Open>();
    EXPECT_GT(open.generation, std::exchange(previous_generation, open.generation));
    end(open, opener);
    const auto joined = test::wait(opener.join());
    EXPECT_EQ(joined ? joined->error().to_string() : joined.error().to_string(), error);
    const auto close = next<Close>();
    EXPECT_EQ(close.port, 20002);
    EXPECT_EQ(close.generation, open.generation);
  }
}

TEST_F(Handle, AFullOrClosedChannelIsReportedAndSendsNoClose) {
  handle_.close(20002, 1);
  const auto opener = start(handle_.open(20004));
  advance(3s);
  EXPECT_EQ(finish(opener).error().debug_text(), "Timeout(3s)");
  commands_.close();
  EXPECT_EQ(run(handle_.open(20004)).error().debug_text(), "WorkerClosed");
  EXPECT_EQ(run(handle_.shutdown(1s)).error().debug_text(), "WorkerClosed");
  EXPECT_FALSE(log_.contains("failed to enqueue"));

  handle_.close(20006, 2);
  EXPECT_TRUE(log_.contains("worker channel full or closed port=20006 generation=2 e=Closed(..)"));
}

}  // namespace
}  // namespace kelvaron::firewall
