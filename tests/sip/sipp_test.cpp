#include "sip/engine_fixture.h"
#include "support/child_process.h"
#include "support/own_network.h"

// The engine against an implementation that shares nothing with it. SIPp's ports are fixed, so each test has its own
// network.

namespace kelvaron::sip {
namespace {

class Sipp : public EngineTest {
 protected:
  static constexpr int calls = 20;

  /// SIPp exits with 0 when every call has followed the scenario.
  static test::ChildProcess sipp(int call_count, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     {"sipp", "-nostdin", "-i", "127.0.0.1", "-p", "5070", "-m", std::to_string(call_count)});
    return test::ChildProcess({.command = std::move(arguments)});
  }

  const net::SocketAddress sipp_address_{net::IpAddress::loopback(), 5070};
};

TEST_F(Sipp, AcceptsOurRegistrationAfterAChallenge) {
  RUN_IN_OWN_NETWORK();
  auto registrar = sipp(1, {"-sf", KELVARON_SOURCE_DIR "/tests/sip/registrar.xml"});
  config_.trunks = {
      {.name = "sipp", .registrar = sipp_address_.to_string(), .username = "alice", .password = "secret"}};
  start_engine();
  EXPECT_EQ(next<RegistrationChanged>().state, RegistrationState::Registered);
  run(engine_->shutdown(test::patience));
  EXPECT_EQ(registrar.wait(), 0);
}

TEST_F(Sipp, CallsUs) {
  RUN_IN_OWN_NETWORK();
  start_engine();
  auto caller = sipp(calls, {"-sn", "uac", "-r", "100", "-s", "1000", address().to_string()});
  std::vector<ServerDialog> dialogs;
  for (int i = 0; i < calls; ++i) {
    auto call = next<IncomingCall>();
    EXPECT_EQ(call.did, "1000");
    accept(call);
    dialogs.push_back(call.dialog);
  }
  EXPECT_EQ(caller.wait(), 0);
  EXPECT_EQ(dialog_count(), 0);
}

TEST_F(Sipp, TakesOurCalls) {
  RUN_IN_OWN_NETWORK();
  auto callee = sipp(calls, {"-sn", "uas"});
  start_engine();
  for (int i = 0; i < calls; ++i) {
    auto placed = invite(sipp_address_);
    DialogState state{};
    while (state.kind != DialogState::Kind::Confirmed) state = test::wait(placed.states.recv()).value();
    EXPECT_TRUE(state.answer);
    EXPECT_TRUE(run(placed.dialog.hangup()));
  }
  EXPECT_EQ(callee.wait(), 0);
}

}  // namespace
}  // namespace kelvaron::sip
