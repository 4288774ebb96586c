#include "ai/backend_test.h"
#include "ai/engine/connect.h"
#include "support/fake_web_server.h"
#include "support/scoped_variable.h"

namespace kelvaron::ai {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Welcome = FakeAiService::Welcome;

class SessionSetup : public BackendTest {
 protected:
  test::ScopedVariable trust_{"SSL_CERT_FILE", test::trusted_certificates_file()};
};
FOR_BOTH_BACKENDS(SessionSetup);

TEST_P(SessionSetup, ConfiguresTheAgentOverTlsAndGivesAStandInNoKey) {
  FakeAiService secure({.tls = test::Certificate::Valid});
  settings_.endpoint_override = secure.url(GetParam());
  request_.objectives = "Sois brève";
  request_.first_message = " Bonjour ! ";
  request_.model = " special ";
  request_.builtin_tools = {"transfer_call", "other", "end_call"};
  request_.transfer = core::TransferConfig{.enabled = true};
  request_.tools = {{.name = "needs_a_server"}};
  const AiSession session = finish(start_opening()).value();

  const FakeAiSession agent = secure.next_session();
  EXPECT_EQ(agent.instructions(), "Sois brève");
  EXPECT_THAT(agent.declared_tools(), testing::ElementsAre("transfer_call", "end_call"));
  EXPECT_THAT(agent.next_prompt(), testing::AllOf(StartsWith("Tu engages"), testing::EndsWith(" :\n\"Bonjour !\"")));
  EXPECT_EQ(agent.request().target, either("/gemini", "/v1/realtime"));
  EXPECT_EQ(net::find_header(agent.request().headers, "Authorization"), std::nullopt);
  EXPECT_THAT(log_.text(), testing::ContainsRegex("session configured.*model=special prompt_bytes=11"));
  EXPECT_TRUE(log_.contains("tools inline sans proxy_url"));
}

TEST_P(SessionSetup, NamesTheLanguageAsTheServiceWantsIt) {
  const Json::json_pointer where(
      either("/setup/generationConfig/speechConfig/languageCode", "/session/audio/input/transcription/language"));
  const std::tuple<std::optional<std::string>, const char*, const char*> cases[] = {
      {std::nullopt, "none", "none"}, {" ", "none", ""},  {"PT", "pt-BR", "pt"},
      {"fr-CA", "fr-CA", "fr"},       {"-X", "-X", "-x"}, {" Italiano ", "Italiano", "italiano"},
  };
  for (const auto& [language, gemini, openai] : cases) {
    request_.language = language;
    EXPECT_EQ(open().agent.setup().value(where, "none"), either(gemini, openai));
  }
}

TEST_P(SessionSetup, NeedsAKeyFromTheCallOrTheBackend) {
  settings_.api_key = " ";
  request_.api_key = "\t";
  EXPECT_EQ(finish(start_opening()).error().to_string(),
            fmt::format("configuration IA: KELVARON_{}_API_KEY absente", either("GEMINI", "OPENAI")));
  EXPECT_EQ(service_.sessions_seen(), 0);
  request_.api_key = "own";
  EXPECT_TRUE(finish(start_opening()));
}

TEST_P(SessionSetup, SaysWhyItCouldNotConnectWithoutShowingTheUrl) {
  const FakeAiService untrusted({.tls = test::Certificate::Untrusted});
  const FakeAiService misnamed({.tls = test::Certificate::WrongHost});
  service_.set_welcome(Welcome::Refuse);
  const std::pair<std::string, const char*> cases[] = {
      {"ws://me:secret@host:x/", "URL invalide: "},
      {"file:///x", "hôte absent de l'URL"},
      {"ws://[::1]/", "aucune adresse IPv4 pour [::1]"},
      {"http://127.0.0.1/", "schéma WebSocket non supporté : « http:// »"},
      {"ws://me:secret@192.0.2.1/", "ws:// en clair refusé vers « 192.0.2.1 »"},
      {"ws://localhost:1/", "aucune adresse IPv4 joignable pour localhost (TCP 127.0.0.1:1: Connection refused"},
      {untrusted.url(GetParam()), "handshake TLS: certificate verify failed"},
      {misnamed.url(GetParam()), "handshake TLS: certificate verify failed"},
      {service_.url(GetParam()), "handshake websocket: HTTP 401 Unauthorized"},
  };
  for (const auto& [url, reason] : cases) {
    settings_.endpoint_override = url + "?key=secret";
    const auto outcome = finish(start_opening());
    ASSERT_FALSE(outcome) << url;
    EXPECT_THAT(outcome.error().to_string(), StartsWith(fmt::format("connexion backend IA: {}", reason)));
    EXPECT_THAT(outcome.error().to_string() + log_.text(), testing::Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(nothing_is_left());
}

TEST_P(SessionSetup, GivesUpOnAServiceThatDoesNotAnswer) {
  service_.set_welcome(Welcome::Ignore);
  const auto opening = start_opening();
  service_.next_session();
  advance(10s);
  EXPECT_EQ(finish(opening).error().to_string(), "connexion backend IA: timeout de connexion (10 s)");
  EXPECT_TRUE(nothing_is_left());
}

TEST_P(SessionSetup, AnUnconfirmedSetUpFailsOnlyWhenThatIsFatal) {
  service_.set_welcome(Welcome::Unconfirmed);
  const std::string timeout = either("timeout setupComplete Gemini (5s)", "timeout setup OpenAI (5s)");
  for (const bool fatal : {true, false}) {
    request_.setup_fatal = fatal;
    const auto opening = start_opening();
    const FakeAiSession agent = service_.next_session();
    std::ignore = agent.setup();
    agent.transcribe_agent("early");
    advance(4900ms);
    EXPECT_FALSE(opening.is_finished());
    advance(100ms);
    auto outcome = finish(opening);
    EXPECT_TRUE(log_.contains(timeout + (fatal ? ", FATAL (entrant)" : ", on continue")));
    if (fatal) {
      EXPECT_EQ(outcome.error().to_string(), "setup de session IA: " + timeout);
      EXPECT_TRUE(nothing_is_left());
    } else {
      EXPECT_EQ(next<event::Transcript>(outcome.value()).text, "early");
    }
  }
}

TEST_P(SessionSetup, CanBeAbandonedAtEachWait) {
  service_.set_welcome(Welcome::Ignore);
  auto opening = start_opening();
  service_.next_session();
  opening.abort();
  EXPECT_TRUE(nothing_is_left()) << "at the opening handshake";

  service_.set_welcome(Welcome::Unconfirmed);
  opening = start_opening();
  std::ignore = service_.next_session().setup();
  opening.abort();
  EXPECT_TRUE(nothing_is_left()) << "at the confirmation";

  test::FakeWebServer slow([](const auto&) { return test::FakeWebServer::Response{.hold_until = runtime::Flag()}; });
  request_.proxy = ProxySettings{.proxy_url = slow.url()};
  opening = start_opening();
  slow.next_request();
  opening.abort();
  EXPECT_TRUE(nothing_is_left()) << "at the tool listing";

  const auto [listener, port] = test::listen_on_loopback();
  settings_.endpoint_override = fmt::format("wss://127.0.0.1:{}/", port);
  opening = start_opening();
  const base::FileDescriptor peer(accept(listener.get(), nullptr, nullptr));
  std::array<char, 4096> hello;
  ASSERT_GT(recv(peer.get(), hello.data(), hello.size(), 0), 0);
  opening.abort();
  EXPECT_TRUE(eventually([&] { return recv(peer.get(), hello.data(), hello.size(), MSG_DONTWAIT) == 0; }))
      << "at the TLS handshake";
}

TEST(Endpoints, AKeyOrAModelCannotAlterTheRequest) {
  const Endpoint gemini = GeminiBackend(GeminiBackendConfig("")).endpoint("k&x=y#", "m");
  EXPECT_EQ(gemini.url,
            "wss://generativelanguage.googleapis.com/ws/"
            "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=k%26x%3Dy%23");
  EXPECT_EQ(gemini.bearer_key, "");
  const Endpoint openai = OpenAiBackend(OpenAiBackendConfig("")).endpoint("k", "m-1.5&x=y");
  EXPECT_EQ(openai.url, "wss://api.openai.com/v1/realtime?model=m-1.5%26x%3Dy");
  EXPECT_EQ(openai.bearer_key, "k");
}

using Connecting = test::RuntimeTest;

TEST_F(Connecting, ABearerKeyGoesInItsHeaderAndCannotAddAnother) {
  FakeAiService service;
  const auto connect = [](std::string url, std::string key) -> Task<std::string> {
    const auto socket = co_await connect_ai_websocket(std::move(url), std::move(key));
    co_return socket ? "connected" : socket.error().detail;
  };
  EXPECT_EQ(run(connect(service.url(AiProtocol::OpenAi), "k\r\nX: y")),
            "requête handshake: invalid value of header Authorization");
  EXPECT_EQ(run(connect(service.url(AiProtocol::OpenAi), "k")), "connected");
  EXPECT_EQ(net::find_header(service.next_session().request().headers, "Authorization"), "Bearer k");
}

TEST(WebSocketTarget, PlainTextGoesOnlyToLocalAddresses) {
  const auto allows = [](const char* scheme, const char* address) {
    const std::array addresses{net::IpAddress::loopback(), net::IpAddress::parse(address).value()};
    return check_websocket_target(scheme, "host", addresses).has_value();
  };
  for (const char* local : {"127.9.9.9", "10.0.0.1", "172.31.0.1", "192.168.1.1", "169.254.0.1", "::1", "febf::1"}) {
    EXPECT_TRUE(allows("ws", local)) << local;
  }
  for (const char* remote : {"172.32.0.1", "172.15.0.1", "192.169.0.1", "0.0.0.0", "fc00::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(allows("ws", remote)) << remote;
    EXPECT_TRUE(allows("wss", remote)) << remote;
  }
  EXPECT_FALSE(check_websocket_target("ws", "host", {}));
}

}  // namespace
}  // namespace kelvaron::ai
