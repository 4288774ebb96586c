#pragma once

#include "sip/started_engine.h"
#include "support/fake_sip_peer.h"
#include "support/runtime_test.h"

namespace kelvaron::sip {

/// An engine on loopback. It runs on the second loop, so every handle is used from another thread.
class EngineTest : public test::RuntimeTest {
 protected:
  void start_engine() {
    auto started = finish(runtime::spawn_on(loop(1), SipEngine::start(config_))).value();
    engine_ = std::move(started.engine);
    events_ = std::move(started.events);
  }

  [[nodiscard]] net::SocketAddress address() const { return engine_->local_address(); }
  [[nodiscard]] size_t dialog_count() { return run(engine_->dialogs().dialog_count()); }

  /// Skips events of other types.
  template <class Event>
  Event next() {
    for (;;) {
      SipEvent event = run(events_.next_event()).value();
      if (std::holds_alternative<Event>(event)) return std::get<Event>(std::move(event));
    }
  }

  PlacedInvite invite(net::SocketAddress destination, bool through_proxy = false) {
    return engine_->dialogs()
        .invite({.caller = *Uri::make("alice", "example.test"),
                 .callee = *Uri::make("3000", "example.test"),
                 .contact = *Uri::make("alice", address().to_string()),
                 .credentials = {"alice", "secret"},
                 .sdp_offer = build_sdp_offer(rtp_, {core::Codec::Pcma, core::Codec::Pcmu}, 101),
                 .destination = destination,
                 .through_proxy = through_proxy,
                 .call_id = base::random_hex(8)})
        .value();
  }

  void accept(IncomingCall& call) {
    ASSERT_TRUE(call.claim());
    ASSERT_TRUE(call.dialog.accept({{"Content-Type", "application/sdp"}}, build_sdp_answer(rtp_, call.remote_sdp)));
  }

  /// Every state that is still to come, up to the closing of the channel. By then the dialog has ended, and the call
  /// is over for its records and its media, however it ended.
  static std::string all_states(PlacedInvite& placed) {
    std::vector<std::string> states;
    while (const auto state = test::wait(placed.states.recv())) states.push_back(state->to_string());
    EXPECT_TRUE(placed.dialog.ended().is_cancelled());
    EXPECT_TRUE(placed.dialog.over().is_cancelled()) << "the dialog ended, and its call is not over";
    return fmt::format("{}", fmt::join(states, " "));
  }

  const net::SocketAddress rtp_{net::IpAddress::loopback(), 20002};
  /// The public address keeps keepalives and address learning out of the way.
  SipEngineConfig config_{.bind_ip = net::IpAddress::loopback(),
                          .public_ip = net::IpAddress::loopback(),
                          .extra_allowed_cidrs = {"127.0.0.1"}};
  std::optional<SipEngine> engine_;
  EventReceiver events_;
};

class EngineAndPeerTest : public EngineTest {
 protected:
  using FakeCall = test::FakeCall;
  using SipText = test::SipText;

  /// Returns once the engine has dealt with all that the peer has sent.
  void sync() { peer_.request(address(), "OPTIONS"); }

  /// As advance, but what the peer has sent arrives first.
  void pass(Duration length) {
    sync();
    advance(length);
  }

  test::FakeSipPeer peer_;
};

}  // namespace kelvaron::sip
