#include <gmock/gmock.h>
#include <unistd.h>

#include "support/daemon.h"
#include "support/fake_ai_service.h"
#include "support/fake_rtp_peer.h"
#include "support/fake_sip_peer.h"
#include "support/runtime_test.h"

namespace kelvaron {
namespace {

using testing::ContainsRegex;
using testing::HasSubstr;

/// The document as it stands once its scripts have run.
std::string load_in_chromium(const std::string& url) {
  const test::TempDir profile;
  std::vector<std::string> command{"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--no-proxy-server",
                                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                   "--user-data-dir=" + profile.path().string(),
                                   "--virtual-time-budget=1000",
                                   "--dump-dom"};
  if (geteuid() == 0) command.emplace_back("--no-sandbox");  // It refuses to start as root otherwise.
  // How docs/dashboard.png is made.
  if (const auto picture = base::environment_variable("DASHBOARD_SCREENSHOT")) {
    command.insert(command.end(), {"--screenshot=" + *picture, "--window-size=1200,700", "--hide-scrollbars"});
  }
  command.push_back(url);
  return test::output_of(command);
}

/// A daemon with one call behind it and one in progress.
class Monitoring : public test::RuntimeTest {
 protected:
  void SetUp() override {
    daemon_.post("/calls", {{"call_id", "order-1041"}, {"destination", "+33199001234"}});
    trunk_.expect_call().respond(486);
    ASSERT_TRUE(test::eventually([&] { return daemon_.get("/metrics").body.contains("kelvaron_calls_total"); }));

    daemon_.post("/calls", {{"call_id", "order-1042"},
                            {"destination", "+33199005678"},
                            {"backend", "gemini"},
                            {"objectives", "Confirm the delivery."}});
    call_ = trunk_.expect_call();
    call_->answer(test::sdp_text(phone_.address()));
    phone_.connect(call_->invite().rtp_address());
    phone_.play(loop(), 1000);
    service_.next_session().speak_tone(440, 1s);
    ASSERT_TRUE(phone_.hears(440));
  }

  void TearDown() override {
    if (call_) call_->hang_up();
  }

  test::FakeSipPeer trunk_;
  test::FakeRtpPeer phone_;
  test::FakeAiService service_;
  // Nobody speaks while the browser starts, which must not end the call however long it takes.
  test::Daemon daemon_{{.config = trunk_.trunk_toml() + service_.configuration(test::AiProtocol::Gemini) +
                                  "\nsilence_nudge_secs = 600\nsilence_hangup_secs = 600\n"}};
  std::optional<test::FakeCall> call_;
};

TEST_F(Monitoring, PromtoolParsesTheMetrics) {
  const test::TempDir directory;
  directory.write("metrics", daemon_.get("/metrics").body);
  test::ChildProcess promtool(
      {.command = {"sh", "-c", "promtool check metrics < metrics"}, .directory = directory.path()});
  constexpr int only_naming_hints = 3;
  EXPECT_EQ(promtool.wait(), only_naming_hints);

  // Dashboards and alerts rely on these names, so they stay.
  const std::string hints = promtool.error_output();
  for (const std::string_view hint : base::split(base::trim(hints), '\n')) {
    EXPECT_THAT(std::string(hint), ContainsRegex("_ms.* abbreviated units|^kelvaron_rtp_ports_total non-counter"));
  }
}

TEST_F(Monitoring, TheDashboardShowsTheCallInProgress) {
  const std::string page = load_in_chromium(daemon_.url("/dashboard"));
  EXPECT_THAT(page, ContainsRegex(R"(<td>order-1042</td><td>outbound</td><td>carrier</td><td>\+33199005678</td>)"
                                  "<td>[0-9]+</td><td>gemini</td>"));
  EXPECT_THAT(page, HasSubstr("<td>outbound</td><td>BUSY</td><td>1</td>"));
  EXPECT_THAT(page, HasSubstr(R"(<span class="pill ok">registered</span>)"));
  EXPECT_THAT(page, HasSubstr(R"(Appels actifs</div><div class="value">1</div><div class="muted">max 20</div>)"));
}

TEST(Dashboard, ShowsMarkupAsText) {
  const test::FakeSipPeer trunk;
  const test::Daemon daemon;
  ASSERT_EQ(
      daemon
          .post("/endpoints",
                {{"name", "a"}, {"host", trunk.address().to_string()}, {"register", false}, {"number", "<b>1</b>"}})
          .status,
      201);
  const std::string page = load_in_chromium(daemon.url("/dashboard"));
  EXPECT_THAT(page, HasSubstr("<td>&lt;b&gt;1&lt;/b&gt;</td>"));
  EXPECT_THAT(page, HasSubstr(R"(colspan="6">aucun appel actif</td>)"));
}

TEST(Dashboard, SaysWhyItHasNoFigures) {
  test::Daemon daemon;
  daemon.stop();
  daemon.freeze_a_call_in_progress();
  daemon.options().until = test::Daemon::Until::Spawned;
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("startup reconciliation failed"));
  ASSERT_TRUE(test::eventually([&] { return daemon.get("/stats").status == 500; }));
  const std::string page = load_in_chromium(daemon.url("/dashboard"));
  EXPECT_THAT(page, HasSubstr(R"(<span id="error" class="bad" role="alert">erreur: HTTP 500</span>)"));
  EXPECT_THAT(page, HasSubstr(R"(<div id="cards"></div>)"));
}

}  // namespace
}  // namespace kelvaron
