#include "net/http_client.h"

#include "support/fake_web_server.h"
#include "support/runtime_test.h"

namespace kelvaron::net {
namespace {

using test::FakeWebServer;

class HttpClientTest : public test::RuntimeTest {
 protected:
  static FakeWebServer::Response respond(const FakeWebServer::Request& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/moved") return {.status = 302, .headers = {{"Location", "/echo"}}};
    if (path == "/to-file") return {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
    if (path == "/large") return {.body = std::string(101, 'x')};
    if (path == "/streamed") return {.body = std::string(101, 'x'), .close_delimited = true};
    if (path == "/cut") return {.body = "x", .headers = {{"Content-Length", "2"}}};
    if (path == "/gone") return {.hang_up = true};
    if (path == "/stall") return {.hold_until = runtime::Flag()};
    return {.status = 201, .body = request.method + " " + request.body};
  }

  FakeWebServer server_{respond};
  HttpClient client_;
};

TEST_F(HttpClientTest, ARedirectedPostStaysAPost) {
  const auto response = run(client_.send(
      {.method = HttpClient::Method::Post, .url = server_.url("/moved"), .headers = {{"X-Key", "1"}}, .body = "data"}));
  EXPECT_EQ(response.value().status, 201);
  EXPECT_EQ(response.value().body, "POST data");
  EXPECT_EQ(find_header(server_.next_request().headers, "x-key"), "1");
  EXPECT_EQ(run(client_.send({.url = server_.url("/moved"), .max_redirects = 0})).value().status, 302);
}

TEST_F(HttpClientTest, TellsFailuresApartWithoutShowingTheUrl) {
  using enum HttpError::Kind;
  const std::tuple<std::string, HttpError::Kind, std::optional<int>> cases[] = {
      {"file:///etc/passwd", InvalidRequest, {}},    {"127.0.0.1/", InvalidRequest, {}},
      {server_.url("/to-file"), InvalidRequest, {}}, {test::unreachable_url() + "/", Connect, {}},
      {server_.url("/gone"), Transport, {}},         {server_.url("/cut"), Transport, 200},
      {server_.url("/large"), BodyTooLarge, 200},    {server_.url("/streamed"), BodyTooLarge, 200},
  };
  for (const auto& [url, kind, status] : cases) {
    const auto response = run(client_.send({.url = url + "?key=secret", .max_body_bytes = 100}));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, kind) << url;
    EXPECT_EQ(response.error().status, status) << url;
    EXPECT_FALSE(response.error().to_string().contains("secret"));
  }
  EXPECT_FALSE(run(client_.send({.url = server_.url("/"), .headers = {{"A", "b\r\nC: d"}}})));
  // A body that is thrown away is still read only to the cap, and the status stays known.
  EXPECT_TRUE(run(client_.send({.url = server_.url("/streamed"), .max_body_bytes = 101, .discard_body = true})));
  const auto discarded =
      run(client_.send({.url = server_.url("/streamed"), .max_body_bytes = 100, .discard_body = true}));
  EXPECT_EQ(discarded.error().kind, BodyTooLarge);
  EXPECT_EQ(discarded.error().status, 200);
}

TEST_F(HttpClientTest, AStalledRequestTimesOutAndHoldsUpNoOther) {
  freeze_clock();
  const auto stalled = start(client_.send({.url = server_.url("/stall"), .timeout = 10s}));
  server_.next_request();
  EXPECT_TRUE(run(client_.send({.url = server_.url("/echo")})));
  advance(10s);
  EXPECT_EQ(finish(stalled).error().kind, HttpError::Kind::Timeout);
}

}  // namespace
}  // namespace kelvaron::net
