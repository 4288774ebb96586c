#include "net/websocket.h"

#include "net/url.h"
#include "support/fake_websocket_server.h"
#include "support/runtime_test.h"
#include "support/scoped_variable.h"

namespace kelvaron::net {
namespace {

using test::Certificate;
using test::FakeWebSocket;
using test::FakeWebSocketServer;
using Opcode = FakeWebSocket::Opcode;
using Texts = std::vector<std::string>;

TEST(Url, GivesWhatARequestNeeds) {
  const std::pair<const char*, const char*> cases[] = {
      {"WSS://user:pw@Example.COM:8443/a/../b?k=%26&x=é y#part", "wss example.com Some(8443) /b?k=%26&x=%C3%A9%20y"},
      {"ws://[::1]", "ws [::1] None /"},
      {"ws://host?q", "ws host None /?q"},
      {"file:///tmp/x", "file  None /tmp/x"},
  };
  for (const auto& [text, expected] : cases) {
    const Url url = Url::parse(text).value();
    EXPECT_EQ(fmt::format("{} {} {} {}", url.scheme, url.host, base::debug_text(url.port), url.target), expected);
  }
  for (const char* bad : {"", "host/path", "ws://host:65536/", "ws://[::1/", "ws://host/\r\nX: y"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

/// Sends every text, then returns what comes until the connection ends.
Task<Result<Texts, WebSocketError>> converse(WebSocket::Request request, Texts texts) {
  CO_TRY_ASSIGN(WebSocket socket, co_await WebSocket::connect(std::move(request)));
  for (std::string& text : texts) co_await socket.send(std::move(text));
  Texts received;
  while (const auto message = co_await socket.receive()) received.emplace_back(*message);
  if (co_await socket.send("too late")) received.emplace_back("sent after the end");
  co_return received;
}

class WebSocketTest : public test::RuntimeTest {
 protected:
  /// Echoes each text, pings at "last", and closes when the pong comes.
  FakeWebSocketServer echo_server(std::optional<Certificate> tls) {
    return {tls, [this](const std::shared_ptr<FakeWebSocket>& socket) {
              *seen_.lock() = socket->request();
              socket->accept();
              return [socket](Opcode opcode, std::string_view payload) {
                if (opcode == Opcode::Text) socket->send(payload, payload.size() % 2 ? Opcode::Text : Opcode::Binary);
                if (payload == "last") socket->send("", Opcode::Ping);
                if (opcode == Opcode::Pong) socket->send("", Opcode::Close);
              };
            }};
  }

  test::ScopedVariable trust_{"SSL_CERT_FILE", test::trusted_certificates_file()};
  base::Guarded<FakeWebSocket::Request> seen_;
};

TEST_F(WebSocketTest, CarriesWholeMessagesAndSendsOnlyTheHeadersItMust) {
  for (const bool tls : {false, true}) {
    const auto server = echo_server(tls ? std::optional(Certificate::Valid) : std::nullopt);
    const Texts texts{"a", "", std::string(200'000, 'x'), "last"};
    const auto echoed = run(converse({.addresses = {{IpAddress::loopback(), 1}, {IpAddress::loopback(), server.port()}},
                                      .tls = tls,
                                      .host = "localhost",
                                      .target = "/a?b=c",
                                      .headers = {{"Authorization", "Bearer k"}}},
                                     texts));
    EXPECT_TRUE(echoed.value() == texts);

    const FakeWebSocket::Request request = seen_.copy();
    EXPECT_EQ(request.target, "/a?b=c");
    EXPECT_EQ(request.server_name, tls ? "localhost" : "");
    Texts headers;
    for (const auto& [name, value] : request.headers) headers.push_back(name + ": " + value);
    EXPECT_THAT(headers, testing::UnorderedElementsAre(
                             "Host: localhost", "Authorization: Bearer k", "Connection: Upgrade", "Upgrade: websocket",
                             "Sec-WebSocket-Version: 13", testing::MatchesRegex("Sec-WebSocket-Key: .{22}==")));
    EXPECT_TRUE(test::eventually([&] { return server.open_connections() == 0; }));
  }
}

TEST_F(WebSocketTest, RefusesACertificateThatIsUntrustedOrForAnotherHost) {
  const std::tuple<Certificate, const char*, const char*> cases[] = {
      {Certificate::Untrusted, "localhost", "self-signed certificate"},
      {Certificate::WrongHost, "localhost", "hostname mismatch"},
      {Certificate::WrongHost, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& [certificate, host, reason] : cases) {
    const auto server = echo_server(certificate);
    const auto outcome = run(converse(
        {.addresses = {{IpAddress::loopback(), server.port()}}, .tls = true, .host = host, .target = "/"}, {"last"}));
    ASSERT_FALSE(outcome) << reason;
    EXPECT_EQ(outcome.error().kind, WebSocketError::Kind::TlsHandshake);
    EXPECT_THAT(outcome.error().detail, testing::HasSubstr(reason));
    EXPECT_EQ(seen_.copy().target, "");
  }
}

}  // namespace
}  // namespace kelvaron::net
