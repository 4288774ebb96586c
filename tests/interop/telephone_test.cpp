// Calls with baresip as the telephone: straight to the daemon, and through Kamailio as the carrier.

#include "interop/softphone.h"
#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;
using test::FakeAiSession;
using test::Softphone;

/// A trunk at `host` with an agent on the number 1000. No watchdog ends a call, however slowly the test runs.
std::string configuration(const net::IpAddress& own_ip, const net::SocketAddress& host, bool registers,
                          const test::FakeAiService& service) {
  return fmt::format(R"(bind_ip = '{}'
[inbound]
answer_delay_ms = 0
initial_silence_ms = 0
[media]
rtp_timeout_secs = 0
[[trunk]]
name = 'carrier'
registrar = '{}'
register = {}
username = 'alice'
password = 'secret'
number = '1000'
[[inbound_route]]
trunk = 'carrier'
did = '1000'
handler = {{ type = 'static', objectives = 'listen', first_message = '' }}
{}silence_nudge_secs = 600
silence_hangup_secs = 600
)",
                     own_ip, host, registers, service.configuration(test::AiProtocol::Gemini));
}

bool hears_more(const FakeAiSession& agent, double hertz) {
  const size_t before = agent.frames_heard(hertz);
  return eventually([&] { return agent.frames_heard(hertz) >= before + 20; });
}

/// Waits for that many records, and gives the last one's story, as in "inbound ANSWERED caller".
std::string outcome_of_call(const Daemon& daemon, size_t number) {
  if (!eventually([&] { return daemon.cdr_lines().size() >= number; })) return "no record";
  const Json cdr = daemon.cdr_lines().at(number - 1).at("cdr");
  const auto text = [&](const char* key) { return cdr.at(key).is_null() ? "-" : cdr.at(key).get<std::string>(); };
  return fmt::format("{} {} {}", text("direction"), text("disposition"), text("released_by"));
}

bool hang_up_active_call(const Daemon& daemon) {
  const Json active = daemon.get("/calls?state=active").json().at("calls");
  return active.size() == 1 && daemon.del("/calls/" + active[0].at("call_id").get<std::string>()).status == 200;
}

TEST(Baresip, TalksWithTheAgentBeforeAndAfterAHold) {
  RUN_IN_OWN_NETWORK();
  const net::IpAddress ip = net::IpAddress::loopback();
  test::FakeAiService service;
  Softphone phone(ip);
  const Daemon daemon({.config = configuration(ip, {ip, Softphone::sip_port}, false, service)});

  phone.command("dial", fmt::format("sip:1000@{}", daemon.sip_address()));
  phone.expect("CALL_ESTABLISHED");
  const FakeAiSession agent = service.next_session();
  agent.speak_half_the_time(440, 500ms);
  ASSERT_TRUE(phone.hears(440));
  ASSERT_TRUE(hears_more(agent, Softphone::hertz));

  for (const char* step : {"hold", "resume"}) {
    phone.command(step);
    phone.expect("CALL_REMOTE_SDP");
  }
  ASSERT_TRUE(hears_more(agent, Softphone::hertz));
  phone.echo();
  ASSERT_TRUE(hears_more(agent, 440)) << "the telephone no longer hears the agent";

  phone.command("hangup");
  EXPECT_EQ(outcome_of_call(daemon, 1), "inbound ANSWERED caller");
}

struct Network {
  const char* name;
  const char* own_ip;      ///< The daemon's and the telephone's.
  const char* carrier_ip;  ///< The only one on the allowlist: a request that went past the proxy would be dropped.
};

class Kamailio : public testing::TestWithParam<Network> {};

TEST_P(Kamailio, RegistersUsAndCarriesCallsThatEitherSideStartsAndEnds) {
  RUN_IN_OWN_NETWORK();
  const net::IpAddress ip = net::IpAddress::parse(GetParam().own_ip).value();
  const net::SocketAddress address{net::IpAddress::parse(GetParam().carrier_ip).value(), 5060};
  test::output_of({"ip", "address", "add", GetParam().carrier_ip, "dev", "lo"});
  test::ChildProcess carrier({.command = {"kamailio", "-DD", "-E", "-Y", ".", "-l", fmt::format("udp:{}", address),
                                          "-f", KELVARON_SOURCE_DIR "/tests/interop/kamailio.cfg"}});
  test::FakeAiService service;
  Softphone phone(ip, address);
  Daemon daemon({.config = configuration(ip, address, true, service)});
  ASSERT_TRUE(carrier.wait_for_output("alice is registered: yes"));

  struct Call {
    bool inbound;
    bool we_hang_up;
    std::string_view outcome;
  };
  const Call calls[] = {{true, false, "inbound ANSWERED caller"},
                        {true, true, "inbound ANSWERED api"},
                        {false, false, "outbound ANSWERED callee"},
                        {false, true, "outbound ANSWERED api"}};
  size_t number = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.outcome);
    if (call.inbound) {
      phone.command("dial", "1000");
    } else {
      const Json request{
          {"call_id", fmt::format("call-{}", number)}, {"destination", "2000"}, {"objectives", "Listen."}};
      ASSERT_EQ(daemon.post("/calls", request).status, 202);
    }
    phone.expect("CALL_ESTABLISHED");
    const FakeAiSession agent = service.next_session();
    ASSERT_TRUE(hears_more(agent, Softphone::hertz));
    const double tone_of_this_call = 1300 + 300 * static_cast<double>(number);
    agent.speak_half_the_time(tone_of_this_call, 500ms);
    ASSERT_TRUE(phone.hears(tone_of_this_call));
    if (call.we_hang_up) {
      ASSERT_TRUE(eventually([&] { return hang_up_active_call(daemon); }));
    } else {
      phone.command("hangup");
    }
    phone.expect("CALL_CLOSED");
    EXPECT_EQ(outcome_of_call(daemon, ++number), call.outcome);
  }
  EXPECT_EQ(daemon.metric("kelvaron_allowlist_drops_total"), 0);
  for (const char* user : {"1000", "alice"})
    EXPECT_TRUE(carrier.wait_for_output(fmt::format("BYE of {} got 200", user)));

  daemon.stop();
  EXPECT_TRUE(carrier.wait_for_output("alice is registered: no"));
}

INSTANTIATE_TEST_SUITE_P(Over, Kamailio,
                         testing::Values(Network{"IPv4", "127.0.0.1", "127.0.0.2"}, Network{"IPv6", "::1", "fd00::2"}),
                         [](const auto& each) { return each.param.name; });

}  // namespace
}  // namespace kelvaron
