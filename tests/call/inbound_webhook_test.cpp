#include "call/inbound_webhook.h"

#include "support/fake_web_server.h"
#include "support/runtime_test.h"

namespace kelvaron::call {
namespace {

using test::FakeWebServer;

class InboundWebhookTest : public test::RuntimeTest {
 protected:
  Task<Result<InboundAgentContext, SipRefusal>> ask(FakeWebServer::Response response) {
    *response_.lock() = std::move(response);
    return call_inbound_webhook(
        5s, client_, {"id@host", "+33 1&x", "100"},
        core::InboundRouteConfig{" ", "*", core::WebhookHandler{server_.url("/agent?key=1#top")}},
        core::PayloadLimits{});
  }

  void SetUp() override { freeze_clock(); }

  base::Guarded<FakeWebServer::Response> response_;
  FakeWebServer server_{[this](const auto& /*request*/) { return response_.copy(); }};
  net::HttpClient client_;
};

TEST_F(InboundWebhookTest, AsksWithTheCallsNumbersAndTidiesTheAnswer) {
  const auto context = run(ask({.body = R"({"objectives":"","backend":" OPENAI","tools":[{"name":"needs_a_proxy"}],
                                            "builtin_tools":["end_call","transfer_call","end_call"]})"}));
  const auto request = server_.next_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/agent?key=1&did=100&caller=%2B33+1%26x&route=*&call_id=id%40host");
  EXPECT_EQ(context.value().trunk, "100");
  EXPECT_FALSE(context.value().tools);
  EXPECT_THAT(context.value().builtin_tools.value(), testing::ElementsAre("end_call", "transfer_call"));
}

TEST_F(InboundWebhookTest, EachRefusalHasItsSipCode) {
  const std::pair<FakeWebServer::Response, SipRefusal> cases[] = {
      {{.status = 404}, 404},
      {{.status = 403}, 603},
      {{.status = 429}, 486},
      {{.status = 503}, 480},
      {{.status = 500, .body = R"({"objectives":"x"})"}, 486},
      {{.hang_up = true}, 486},
      {{.body = ""}, 486},
      {{.body = R"({"agent_id":"x"})"}, 486},
      {{.body = R"({"objectives":"x","backend":"other"})"}, 480},
      {{.body = R"({"objectives":"x","builtin_tools":["End_call"]})"}, 486},
      {{.body = Json{{"objectives", "x"}, {"builtin_tools", std::vector<std::string>(9, "end_call")}}.dump()}, 486},
  };
  for (const auto& [response, code] : cases)
    EXPECT_EQ(run(ask(response)).error(), code) << response.status << response.body;
  const auto at_the_limit =
      run(ask({.body = Json{{"objectives", "x"}, {"builtin_tools", std::vector<std::string>(8, "end_call")}}.dump()}));
  EXPECT_THAT(at_the_limit.value().builtin_tools.value(), testing::ElementsAre("end_call")) << "eight are allowed";
  EXPECT_FALSE(log_.contains("key=1"));
}

TEST_F(InboundWebhookTest, AnAnswerOverOneMebibyteIsRefusedUnread) {
  constexpr size_t cap = 1 << 20;
  const auto answer_of = [](size_t size) {
    std::string body = R"({"objectives":"x"})";
    return body + std::string(size - body.size(), ' ');
  };
  const std::pair<FakeWebServer::Response, bool> cases[] = {
      {{.body = answer_of(cap)}, true},
      {{.body = answer_of(cap), .close_delimited = true}, true},
      {{.body = answer_of(cap + 1)}, false},
      {{.body = answer_of(3 * cap), .close_delimited = true}, false},
      {{.body = "{}", .headers = {{"Content-Length", std::to_string(cap + 1)}}}, false},
  };
  for (const auto& [response, accepted] : cases) {
    const auto context = run(ask(response));
    EXPECT_EQ(context.has_value(), accepted) << response.body.size() << " " << response.close_delimited;
    if (!accepted) EXPECT_EQ(context.error(), 486);
  }
  EXPECT_TRUE(log_.contains("inbound webhook body unparseable; rejecting 486"));
}

// What POST /calls would refuse does not reach the AI service by way of a webhook either.
TEST_F(InboundWebhookTest, AnAnswerThatARequestCouldNotMakeIsAFailedWebhook) {
  const std::string oversize = Json{{"objectives", std::string(500'000, 'x')}}.dump();
  const std::string hidden = R"({"objectives":"x","proxy_url":"http://h/\u2028"})";
  for (const std::string& body : {oversize, hidden}) EXPECT_EQ(run(ask({.body = body})).error(), 486);
  EXPECT_EQ(log_.count("inbound webhook answer refused; rejecting 486"), 2);
  EXPECT_TRUE(log_.contains("objectives exceeds maximum length (500000 > 8192 bytes)"));
  EXPECT_TRUE(log_.contains("proxy_url must not contain control characters"));
}

TEST_F(InboundWebhookTest, ASilentWebhookHoldsTheCallerOnlyUntilTheTimeout) {
  const auto asking = start(ask({.hold_until = runtime::Flag()}));
  server_.next_request();
  advance(5s);
  EXPECT_EQ(finish(asking).error(), 486);
}

}  // namespace
}  // namespace kelvaron::call
