#include "base/text.h"
#include "sip/engine_fixture.h"
#include "sip/stun.h"
#include "sip/stun_probe.h"
#include "support/fake_stun_server.h"
#include "support/own_network.h"

namespace kelvaron::sip {
namespace {

using namespace std::string_literals;

net::SocketAddress at(const char* text) {
  return net::SocketAddress::parse(text).value();
}

class Nat : public EngineTest {
 protected:
  void SetUp() override { freeze_clock(); }
  void TearDown() override {
    on_loop([this] { rtp_.reset(); });  // It belongs to the loop that probed from it.
  }

  /// The socket of a leased RTP port.
  net::UdpSocket* rtp_socket(const net::SocketAddress& local) {
    return &rtp_.emplace(net::UdpSocket::bind(local).value());
  }

  std::optional<net::UdpSocket> rtp_;
};

// The tests with fixed ports have their own network.
TEST_F(Nat, StunGivesTheSipAndRtpMappingsAndWarnsOfMovedPorts) {
  RUN_IN_OWN_NETWORK();
  test::FakeStunServer stun("203.0.113.7", 1);
  config_ = {.sip_port = 5060, .stun_server = stun.address()};
  start_engine();
  EXPECT_EQ(engine_->nat().announced_addr(), at("203.0.113.7:5061"));
  EXPECT_TRUE(test::eventually([&] { return log_.contains("the NAT may be symmetric"); }));
  net::UdpSocket* const rtp = rtp_socket({{}, 20002});
  EXPECT_EQ(run(engine_->announced_rtp_addr(rtp, {})), at("203.0.113.7:20003"));

  config_.sip_port = 5070;
  config_.public_ip = at("198.51.100.1:1").ip;
  start_engine();
  EXPECT_EQ(run(engine_->announced_rtp_addr(rtp, {})), at("198.51.100.1:20002"));
  EXPECT_EQ(stun.askers().size(), 3);
}

TEST_F(Nat, ASilentStunServerIsNoFailureAndTheWildcardIsNeverAnnounced) {
  RUN_IN_OWN_NETWORK();
  test::FakeStunServer stun;
  stun.fall_silent();
  const auto starting = start(SipEngine::start({.sip_port = 5060, .stun_server = stun.address()}));
  advance(800ms);
  const SipEngine engine = finish(starting)->engine;
  EXPECT_EQ(engine.nat().announced_addr(), at("127.0.0.1:5060"));

  const auto probing = start(engine.announced_rtp_addr(rtp_socket({{}, 20002}), net::IpAddress::loopback()));
  advance(800ms);
  EXPECT_EQ(finish(probing), at("127.0.0.1:20002"));
  EXPECT_TRUE(log_.contains("NAT: STUN probe of RTP port failed"));
  EXPECT_THAT(run(SipEngine::start({.sip_port = 5060})).error().to_string(),
              testing::StartsWith("SIP transport error: bind 0.0.0.0:5060: "));
}

TEST_F(Nat, AnAnswerFromAnyoneButTheServerIsIgnored) {
  test::FakeStunServer stun("203.0.113.7");
  stun.let_impostor_answer_first("198.51.100.66");
  const auto mapped = run(probe_rtp_mapping(stun.address(), rtp_socket({net::IpAddress::loopback(), 0})));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ip, at("203.0.113.7:1").ip);
}

TEST_F(Nat, ARegistrarOnOurOwnNetworkDoesNotHideThePublicAddress) {
  NatState nat(at("192.168.1.2:5060"), std::nullopt);
  nat.learn(at("203.0.113.7:5060"));
  nat.learn(at("192.168.1.2:5060"), at("192.168.1.9:1").ip);
  nat.learn(at("10.8.0.1:5060"), at("10.8.0.9:1").ip);
  EXPECT_EQ(nat.announced_addr(), at("203.0.113.7:5060"));
  nat.learn(at("203.0.113.8:6000"), at("198.51.100.1:1").ip);
  EXPECT_EQ(nat.announced_addr(), at("203.0.113.8:6000"));
}

TEST(Stun, ReadsOnlyAMatchingSuccessResponse) {
  const StunTransactionId id{};
  const auto response = [](const std::string& attributes, const std::string& type = "\x01\x01", char id_byte = 0) {
    return type + '\0' + static_cast<char>(attributes.size()) + "\x21\x12\xa4\x42" + std::string(12, id_byte) +
           attributes;
  };
  const std::string plain = "\x00\x01\x00\x08\x00\x01\x00\x09\x0a\x00\x00\x01"s;
  const std::string masked = "\x00\x20\x00\x08\x00\x01\xa1\x47\xe1\x12\xa6\x43"s;
  const std::string masked_v6 = "\x00\x20\x00\x14\x00\x02\xa1\x47\x01\x13\xa9\xfa"s + std::string(11, 0) + '\x01';
  const std::pair<std::string, std::optional<net::SocketAddress>> cases[] = {
      {response(plain), at("10.0.0.1:9")},
      {response(plain + "\x80\x22\x00\x01xyyy"s + masked), at("192.0.2.1:32853")},
      {response(masked_v6), at("[2001:db8::1]:32853")},
      {response(masked, "\x01\x11"), std::nullopt},
      {response(masked, "\x01\x01", 1), std::nullopt},
      {response(masked).substr(0, 30), std::nullopt},
  };
  for (const auto& [datagram, mapped] : cases) {
    EXPECT_EQ(parse_stun_binding_response(base::as_bytes(datagram), id), mapped);
  }
}

}  // namespace
}  // namespace kelvaron::sip
