// Calls from and to SIPp, with a tenth of the SIP packets lost in each direction.

#include <set>

#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/own_network.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::eventually;

constexpr size_t calls = 100;

/// It repeats for as long as RFC 3261 has it, and passes over what comes late, as a telephone would.
test::ChildProcess lossy_sipp(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"sipp", "-nostdin", "-i", "127.0.0.1", "-p", "5070", "-lost", "10",
                                       "-max_invite_retrans", "9", "-default_behaviors", "all,-abortunexp"});
  return test::ChildProcess({.command = std::move(arguments)});
}

Daemon::Options options(const test::FakeAiService& service) {
  return {.config = R"(
[inbound]
answer_delay_ms = 0
[media]
rtp_timeout_secs = 0
[[trunk]]
name = 'sipp'
registrar = '127.0.0.1:5070'
register = false
username = 'alice'
password = 'secret'
number = '1000'
[[inbound_route]]
trunk = 'sipp'
did = '1000'
handler = { type = 'static', objectives = 'listen', first_message = '' }
)" + service.configuration(test::AiProtocol::Gemini) +
                    "silence_nudge_secs = 600\nsilence_hangup_secs = 600\n",
          .rtp_pairs = calls};
}

/// No watchdog helps: it is the signalling alone that must end each call.
void expect_all_ended(const Daemon& daemon, const test::FakeAiService& service, std::string_view released_by) {
  ASSERT_TRUE(eventually([&] { return daemon.cdr_lines().size() >= calls; }));
  EXPECT_TRUE(eventually([&] {
    return daemon.metric("kelvaron_active_calls") == 0 && daemon.metric("kelvaron_rtp_ports_available") == calls &&
           service.open_connections() == 0;
  }));
  std::set<std::string> ids;
  for (const Json& line : daemon.cdr_lines()) {
    const Json& cdr = line.at("cdr");
    EXPECT_TRUE(ids.insert(cdr.at("call_id")).second) << "recorded twice: " << cdr;
    EXPECT_TRUE(cdr.at("disposition") == "ANSWERED" && cdr.at("released_by") == released_by) << cdr;
  }
  EXPECT_EQ(service.sessions_seen(), calls) << "a repeated message started a call of its own";
}

TEST(PacketLoss, EveryInboundCallEnds) {
  RUN_IN_OWN_NETWORK();
  const test::FakeAiService service({.record = false});
  const Daemon daemon(options(service));
  auto caller = lossy_sipp({"-sf", KELVARON_SOURCE_DIR "/tests/interop/caller.xml", "-m", fmt::to_string(calls), "-r",
                            "50", daemon.sip_address().to_string()});
  EXPECT_EQ(caller.wait(), 0) << "a call failed in SIPp's eyes";
  expect_all_ended(daemon, service, "caller");
}

// SIPp forgets a call 4 s after its BYE, so now and then one of ours goes unanswered for the whole 32 s.
TEST(PacketLoss, EveryOutboundCallEnds) {
  RUN_IN_OWN_NETWORK();
  const test::FakeAiService service(
      {.on_setup = [](const test::FakeAiSession& agent) { agent.call_tool("1", "end_call"); }, .record = false});
  const auto callee = lossy_sipp({"-sn", "uas"});
  const Daemon daemon(options(service));
  for (size_t i = 0; i < calls; ++i) {
    const Json request{{"call_id", fmt::format("call-{}", i)},
                       {"destination", "2000"},
                       {"objectives", "Hang up."},
                       {"builtin_tools", {"end_call"}}};
    ASSERT_EQ(daemon.post("/calls", request).status, 202);
  }
  expect_all_ended(daemon, service, "agent_tool");
}

}  // namespace
}  // namespace kelvaron
