#pragma once

#include <set>

#include "legs/inbound.h"
#include "legs/outbound.h"
#include "sip/started_engine.h"
#include "support/fake_ai_service.h"
#include "support/fake_rtp_peer.h"
#include "support/fake_sip_peer.h"
#include "support/port_block.h"
#include "support/runtime_test.h"

namespace kelvaron::legs {

enum class Direction { Inbound, Outbound };

void PrintTo(Direction direction, std::ostream* out);  // NOLINT(readability-identifier-naming)

/// An answered call of either direction, with both of its ends.
struct Call {
  /// The end record, which must be the leg's next and last event.
  LegMetrics outcome();
  [[nodiscard]] Task<> hangup() const { return inbound ? inbound->hangup() : outbound->hangup(); }

  test::FakeCall remote;
  std::optional<InboundCallHandle> inbound;
  std::optional<OutboundCallHandle> outbound;
};

/// A SIP engine between a trunk, a telephone and an AI service, on a stopped clock. The legs run on the first loop and
/// the engine on the second. Every test ends with the check that its calls have left nothing behind.
class LegTest : public test::RuntimeTest {
 protected:
  using FakeCall = test::FakeCall;
  using FakeAiSession = test::FakeAiSession;
  using Welcome = test::FakeAiService::Welcome;

  static constexpr double phone_tone = 1000;
  static constexpr double agent_tone = 440;
  static constexpr Duration silence_limit = 100s;

  /// The far end of the firewall's channel.
  struct Firewall {
    enum class Answer { Success, Failure, None };

    std::atomic<Answer> answer = Answer::Success;
    base::Guarded<std::set<std::pair<uint16_t, uint64_t>>> open;  ///< Ports with their generations.
  };

  LegTest();
  void TearDown() override;

  /// Does nothing the second time, so that a test changes `config_` and `backends_` before its first call.
  const sip::SipEngine& engine();

  /// Lets the time pass frame by frame.
  [[nodiscard]] bool pass_until(const std::function<bool()>& condition);
  [[nodiscard]] bool logs(std::string_view text);
  /// Lets the time pass until the request comes, and responds to it.
  test::SipText await_request(FakeCall& remote, std::string_view method, int status = 200);
  void expect_nothing_left();

  /// Calls in from the telephone, which offers A-law, and starts the answer, which `shutdown` stops as the daemon's
  /// shutdown does.
  std::pair<FakeCall, runtime::TaskHandle<sip::SipResult<InboundCallHandle>>> ring(
      std::optional<AiCallContext> context, test::SipLines lines = {}, runtime::CancellationToken shutdown = {});
  runtime::TaskHandle<sip::SipResult<OutboundCallHandle>> dial(OutboundCallRequest request = {"carrier", "3000"});

  /// An answered call with the telephone, which is still silent.
  Call connect(Direction direction, std::optional<AiCallContext> context, test::SipLines invite_lines = {});

  /// What the telephone offers or answers: its own address unless `announced_rtp_` says otherwise.
  [[nodiscard]] std::string phone_sdp(std::string_view direction = "sendrecv") const {
    return test::sdp_text(announced_rtp_.value_or(phone_.address()), "8 101", direction);
  }

  AiCallContext agent_{.objectives = "Be brief.", .builtin_tools = {"end_call", "transfer_call"}};
  test::FakeSipPeer trunk_;
  test::FakeRtpPeer phone_{core::Codec::Pcma};
  std::optional<net::SocketAddress> announced_rtp_;
  std::string_view first_direction_ = "sendrecv";  ///< Of the telephone's offer or answer that sets the call up.
  net::SocketAddress our_rtp_;                     ///< Where the last call that `connect` made takes its RTP.
  test::FakeAiService service_;
  std::shared_ptr<Firewall> firewall_ = std::make_shared<Firewall>();
  test::PortBlock ports_{4};  ///< Two pairs: enough for a hairpin.
  sip::SipEngineConfig config_;
  ai::AiBackendRegistryBuilder backends_;
  sip::EventReceiver sip_events_;

 private:
  std::optional<sip::SipEngine> engine_;
  std::shared_ptr<const ai::AiBackendRegistry> registry_;  ///< Built from `backends_` with the engine.
  size_t idle_tasks_ = 0;
};

class EitherDirection : public LegTest, public testing::WithParamInterface<Direction> {
 protected:
  /// What holds for this direction.
  static std::string_view pick(std::string_view inbound, std::string_view outbound) {
    return GetParam() == Direction::Inbound ? inbound : outbound;
  }
};

inline const auto both_directions = testing::Values(Direction::Inbound, Direction::Outbound);

}  // namespace kelvaron::legs
