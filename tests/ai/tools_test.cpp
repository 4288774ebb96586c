#include "ai/backend_test.h"
#include "ai/tools/proxy_tools.h"
#include "core/call_stats.h"
#include "support/fake_web_server.h"

namespace kelvaron::ai {
namespace {

using test::FakeWebServer;
using testing::ElementsAre;
using testing::StartsWith;

const core::CallStats& stats = core::CallStats::global();

Json tool_log_of(const AiSession& session) {
  return Json::parse(session.tool_log->to_json().value_or("[]"));
}

class BuiltinTool : public BackendTest {
 protected:
  BuiltinTool() {
    request_.builtin_tools = {"end_call", "transfer_call"};
    request_.transfer = core::TransferConfig{.enabled = true, .max_per_call = 3, .allow = {"+33*"}};
    request_.playout_clock.emplace();
  }

  static std::string status_of(const FakeAiSession& agent, std::string_view tool, const Json& arguments = {}) {
    agent.call_tool("1", tool, arguments);
    return agent.next_tool_reply().result.at("status");
  }

  void play_for(Duration length) {
    for (; length > 0s; length -= 100ms) {
      advance(100ms);
      request_.playout_clock->mark_playout(runtime::now());
    }
  }

  const Json allowed_{{"destination", " +33123456789 "}};
};
FOR_BOTH_BACKENDS(BuiltinTool);

TEST_P(BuiltinTool, EndCallWaitsForTheGoodbyeToBeHeard) {
  auto [session, agent] = open();
  EXPECT_EQ(status_of(agent, "end_call", {{"reason", "done"}}), "ok");
  EXPECT_EQ(next<event::ToolStarted>(session).arguments, R"({"reason":"done"})");
  EXPECT_EQ(next<event::ToolFinished>(session).tool_call_id, "1");
  EXPECT_EQ(session.tool_log->to_json(),
            R"([{"arguments":{"reason":"done"},"duration_ms":0,"name":"end_call","result":{"status":"ok"}}])");
  EXPECT_EQ(status_of(agent, "transfer_call", allowed_), "denied");
  EXPECT_EQ(agent.messages().size(), 3) << "no prompt follows a built-in tool";

  play_for(1s);
  advance(400ms);
  EXPECT_FALSE(session.ended.is_set());
  advance(100ms);
  EXPECT_EQ(next<event::Ended>(session).reason.to_string(), "AgentTool");
  EXPECT_TRUE(session.ended.is_set());
  agent.speak_tone(400, 20ms);
  EXPECT_TRUE(wait(session.agent_audio.recv())) << "the session lasts until the call leg drops it";
}

TEST_P(BuiltinTool, TheEndOfADrainWaitsForRoomForItsEvent) {
  auto [session, agent] = open();
  status_of(agent, "end_call");
  next<event::ToolFinished>(session);
  for (int i = 0; i < 70; ++i) agent.interrupt();
  ASSERT_TRUE(eventually([&] { return session.events.size() == 64; }));
  advance(1s);
  EXPECT_FALSE(session.ended.is_set());
  for (int i = 0; i < 64; ++i) next<event::BargeIn>(session);
  EXPECT_EQ(next<event::Ended>(session).reason.to_string(), "AgentTool");
  EXPECT_TRUE(eventually([&] { return session.ended.is_set(); }));
}

TEST_P(BuiltinTool, AnAgentThatGoesOnTalkingIsCutOffAfterTenSeconds) {
  auto [session, agent] = open();
  status_of(agent, "end_call");
  play_for(9900ms);
  EXPECT_FALSE(session.ended.is_set());
  play_for(100ms);
  EXPECT_TRUE(session.ended.is_set());
}

TEST_P(BuiltinTool, OneAllowedTransferIsGrantedAndNothingOverridesIt) {
  const uint64_t denied = stats.transfers_denied.get();
  const uint64_t initiated = stats.transfers_initiated.get();
  auto [session, agent] = open();
  for (const Json& arguments : {Json{{"destination", "+44123456789"}}, Json{{"destination", 33}}, Json("text")}) {
    EXPECT_EQ(status_of(agent, "transfer_call", arguments), "denied") << arguments;
  }
  EXPECT_EQ(status_of(agent, "transfer_call", allowed_), "ok");
  advance(100ms);
  EXPECT_EQ(status_of(agent, "transfer_call", allowed_), "denied");
  EXPECT_EQ(status_of(agent, "end_call"), "ok");
  EXPECT_TRUE(log_.contains("count=1 max=3 draining=true"));
  EXPECT_EQ(stats.transfers_denied.get(), denied + 4);
  EXPECT_EQ(stats.transfers_initiated.get(), initiated + 1);

  session.caller_audio.reset();
  EXPECT_TRUE(eventually([&] { return agent.is_closed(); })) << "the drain holds no connection open";
  advance(1s);
  EXPECT_EQ(session.release_reason.get().value().to_string(), R"(Transferred { destination: "+33123456789" })");
}

TEST_P(BuiltinTool, ATransferNeedsSettingsThatAllowOne) {
  const std::optional<core::TransferConfig> cases[] = {
      std::nullopt,
      core::TransferConfig{.enabled = false, .allow = {"+33*"}},
      core::TransferConfig{.enabled = true, .max_per_call = 0, .allow = {"+33*"}},
      core::TransferConfig{.enabled = true, .allow = {"+33*"}, .deny = {"no pattern"}},
  };
  for (const auto& transfer : cases) {
    request_.transfer = transfer;
    const auto [session, agent] = open();
    EXPECT_EQ(agent.declared_tools().size(), transfer && transfer->enabled ? 2 : 1);
    EXPECT_EQ(status_of(agent, "transfer_call", allowed_), "denied");
  }
}

TEST_P(BuiltinTool, AToolThatNobodyServesStillFinishes) {
  request_.builtin_tools = {};
  auto [session, agent] = open();
  agent.call_tool("7", "end_call");
  EXPECT_EQ(next<event::ToolFinished>(session).tool_call_id, "7");
  advance(1s);
  EXPECT_FALSE(session.ended.is_set());
  EXPECT_EQ(session.tool_log->to_json(), std::nullopt);
}

std::string listing_of(std::span<const char* const> names) {
  Json listing = Json::array();
  for (const char* name : names) listing.push_back({{"name", name}});
  return listing.dump();
}

class ProxyTool : public BackendTest {
 protected:
  ProxyTool() { request_.proxy = ProxySettings{.proxy_url = server_.url("/api//")}; }

  [[nodiscard]] FakeWebServer::Response respond(const FakeWebServer::Request& request) const {
    const std::string name = request.target.substr(request.target.rfind('/') + 1);
    if (name == "tools") return listing_.copy();
    if (name == "slow") return {.body = "1", .hold_until = release_};
    if (name == "largest") return {.body = "1" + std::string(max_proxy_body_bytes - 1, ' ')};
    if (name == "too_large") return {.body = "1" + std::string(max_proxy_body_bytes, ' ')};
    if (name == "missing") return {.status = 404, .body = "private"};
    if (name == "odd") return {.status = 599};
    if (name == "empty") return {};
    if (name == "gone") return {.hang_up = true};
    return {.body = fmt::format(R"({{"got":{}}})", request.body)};
  }

  /// What the agent is given for a server's answer of 1, which is not an object: Gemini takes only objects.
  [[nodiscard]] static Json bare_one() { return GetParam() == AiProtocol::Gemini ? Json{{"output", 1}} : Json(1); }

  static constexpr const char* served_tools[] = {"echo", "slow",  "largest", "too_large", "missing",
                                                 "odd",  "empty", "gone",    "../admin"};
  base::Guarded<FakeWebServer::Response> listing_{{.body = listing_of(served_tools)}};
  runtime::Flag release_;
  FakeWebServer server_{[this](const FakeWebServer::Request& request) { return respond(request); }};
};
FOR_BOTH_BACKENDS(ProxyTool);

TEST_P(ProxyTool, DeclaresTheListedOrTheInlineTools) {
  *listing_.lock() = {.body = R"([{"name":"a"},{"name":"b"},{"name":"a"}])"};
  request_.builtin_tools = {"end_call"};
  EXPECT_THAT(open().agent.declared_tools(), ElementsAre("end_call", "a", "b", "a"));
  EXPECT_EQ(server_.next_request().target, "/api/call%201/tools");
  request_.proxy->proxy_tools = {"a", "c"};
  EXPECT_THAT(open().agent.declared_tools(), ElementsAre("end_call", "a", "a"));

  *listing_.lock() = {.body = R"([{"name":"a"},{}])"};
  EXPECT_THAT(open().agent.declared_tools(), ElementsAre("end_call"));
  EXPECT_TRUE(log_.contains("transport IA: décodage tools proxy: missing field `name`"));

  request_.tools = {{.name = "inline"}};
  EXPECT_THAT(open().agent.declared_tools(), ElementsAre("end_call", "inline"));
  EXPECT_EQ(server_.requests().size(), 3);
}

TEST_P(ProxyTool, ASlowServerDelaysTheSetUpAndAToolOnlySoLong) {
  *listing_.lock() = {.hold_until = release_};
  const auto opening = start_opening();
  server_.next_request();
  advance(5s);
  EXPECT_TRUE(finish(opening));
  service_.next_session();

  request_.tools = {{.name = "slow"}};
  const auto [session, agent] = open();
  agent.call_tool("1", "slow");
  server_.next_request();
  advance(10s);
  EXPECT_EQ(agent.next_tool_reply().result["error"], "transport IA: exécution tool slow: request timed out");
  EXPECT_EQ(tool_log_of(session)[0]["duration_ms"], 10000);
}

TEST_P(ProxyTool, TheServersAnswerGoesBackToTheAgent) {
  auto [session, agent] = open();
  agent.call_tool("7", "echo", {{"x", 1}});
  EXPECT_EQ(agent.next_tool_reply(), (FakeAiSession::ToolReply{"7", Json::parse(R"({"got":{"x":1}})")}));
  EXPECT_EQ(next<event::ToolFinished>(session).tool_call_id, "7");
  EXPECT_EQ(session.tool_log->to_json(),
            R"([{"arguments":{"x":1},"duration_ms":0,"name":"echo","result":{"got":{"x":1}}}])");
  const FakeWebServer::Request request = server_.requests().back();
  EXPECT_EQ(request.method + " " + request.target, "POST /api/call%201/tools/echo");
  EXPECT_EQ(net::find_header(request.headers, "Content-Type"), "application/json");

  if (GetParam() == AiProtocol::OpenAi) {
    EXPECT_EQ(agent.next_prompt(), "");
    agent.send(R"({"type":"response.function_call_arguments.done","call_id":"8","name":"echo","arguments":"{x"})");
    EXPECT_EQ(agent.next_tool_reply().result.dump(), R"({"got":{}})");
  }
  agent.call_tool("9", "largest");
  EXPECT_EQ(agent.next_tool_reply().result, bare_one());
}

TEST_P(ProxyTool, AFailureIsToldToTheAgentWithoutTheUrl) {
  request_.proxy->proxy_url.insert(std::string_view("http://").size(), "me:secret@");
  auto [session, agent] = open();
  const std::pair<const char*, const char*> cases[] = {
      {"../admin", "nom de tool invalide: ../admin"},
      {"missing", "transport IA: exécution tool missing: HTTP 404 Not Found"},
      {"odd", "transport IA: exécution tool odd: HTTP 599 "},
      {"gone", "transport IA: exécution tool gone: transport error"},
      {"empty", "transport IA: décodage résultat tool empty: EOF"},
      {"too_large",
       "transport IA: décodage résultat tool too_large: corps proxy > 2097152 octets (plafond de sécurité)"},
  };
  for (const auto& [name, error] : cases) {
    agent.call_tool("1", name);
    const Json result = agent.next_tool_reply().result;
    EXPECT_THAT(result.at("error"), StartsWith(error));
    EXPECT_EQ(tool_log_of(session).back()["result"], result);
  }
  EXPECT_THAT(tool_log_of(session).dump() + log_.text(), testing::Not(testing::ContainsRegex("secret|private")));
}

TEST_P(ProxyTool, OnlyAToolDeclaredToTheSessionRuns) {
  *listing_.lock() = {.body = R"([{"name":"echo"},{"name":"hidden"}])"};
  request_.proxy->proxy_tools = {"echo"};
  auto [session, agent] = open();
  const size_t requests = server_.requests().size();
  for (const char* name : {"hidden", "secret_admin", "end_call"}) {
    agent.call_tool("1", name, {{"x", 1}});
    EXPECT_EQ(agent.next_tool_reply(),
              (FakeAiSession::ToolReply{"1", {{"error", "tool non déclaré pour cet appel (refusé)"}}}))
        << name;
    EXPECT_EQ(next<event::ToolFinished>(session).tool_call_id, "1");
    EXPECT_EQ(tool_log_of(session).back()["name"], name);
    if (GetParam() == AiProtocol::OpenAi) EXPECT_EQ(agent.next_prompt(), "");
  }
  EXPECT_TRUE(log_.contains("tool call refusé (tool non déclaré pour cet appel)"));
  agent.call_tool("2", "echo", {{"x", 1}});
  EXPECT_TRUE(agent.next_tool_reply().result.contains("got"));
  EXPECT_EQ(server_.requests().size(), requests + 1);

  request_.proxy->proxy_tools = {};
  request_.tools = {{.name = "inline"}};
  auto [inline_session, inline_agent] = open();
  inline_agent.call_tool("3", "echo");
  EXPECT_EQ(inline_agent.next_tool_reply().result["error"], "tool non déclaré pour cet appel (refusé)");
  EXPECT_EQ(server_.requests().size(), requests + 1);
}

TEST_P(ProxyTool, ACallOverEitherBudgetIsRefusedAndASessionsEndGivesItsShareBack) {
  request_.tools = {{.name = "slow"}, {.name = "echo"}};
  const uint64_t refused = stats.tool_calls_refused.get();
  std::vector<Call> calls;
  while (calls.size() < max_tool_calls_per_process / max_tool_calls_per_call) {
    const FakeAiSession& agent = calls.emplace_back(open()).agent;
    for (size_t i = 0; i <= max_tool_calls_per_call; ++i) agent.call_tool(std::to_string(i), "slow", {{"x", 1}});
    EXPECT_EQ(
        agent.next_tool_reply(),
        (FakeAiSession::ToolReply{"4", {{"error", "trop d'appels d'outils simultanés pour cet appel (refusé)"}}}));
    if (GetParam() == AiProtocol::OpenAi) EXPECT_EQ(agent.next_prompt(), "") << "the agent goes on after a refusal";
  }
  auto [session, agent] = open();
  agent.call_tool("1", "echo", {{"x", 1}});
  EXPECT_EQ(agent.next_tool_reply().result["error"], "trop d'appels d'outils simultanés (process saturé) (refusé)");
  if (GetParam() == AiProtocol::OpenAi) EXPECT_EQ(agent.next_prompt(), "");
  EXPECT_EQ(next<event::ToolFinished>(session).tool_call_id, "1");
  EXPECT_EQ(tool_log_of(session)[0]["arguments"], Json::object());
  EXPECT_EQ(stats.tool_calls_refused.get(), refused + calls.size() + 1);

  calls.pop_back();
  settle();
  agent.call_tool("2", "echo");
  EXPECT_TRUE(agent.next_tool_reply().result.contains("got"));
  release_.set();
  EXPECT_EQ(calls.front().agent.next_tool_reply().result, bare_one());
}

TEST_P(ProxyTool, AToolThatRanIsOnRecordThoughItsReplyIsNeverDelivered) {
  auto [session, agent] = open();
  for (int i = 0; i < 64; ++i) agent.interrupt();  // Fills the event queue, at which the tool's task then waits.
  agent.call_tool("1", "echo");
  ASSERT_TRUE(eventually([&] { return tool_log_of(session).size() == 1; }));
  agent.vanish();
  EXPECT_TRUE(nothing_is_left());
  EXPECT_EQ(agent.messages().size(), 1);
}

}  // namespace
}  // namespace kelvaron::ai
