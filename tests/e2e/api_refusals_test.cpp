#include <gmock/gmock.h>

#include <poll.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "net/http_server.h"
#include "support/daemon.h"
#include "support/fake_sip_peer.h"
#include "support/runtime_test.h"
#include "support/tcp_client.h"

namespace kelvaron {
namespace {

using test::Daemon;
using test::HttpRequest;
using test::is_reply;
using testing::HasSubstr;
using testing::StartsWith;

constexpr size_t body_limit = 1 << 20;

const net::HttpHeader key{"X-API-Key", std::string(Daemon::api_key)};
const net::HttpHeader json{"Content-Type", "application/json"};

HttpRequest keyed(std::string method, std::string target, std::string body = "") {
  return {std::move(method), std::move(target), std::move(body), {key, json}};
}

std::string error(std::string_view text) {
  return Json{{"error", text}}.dump();
}

const HttpRequest protected_routes[] = {
    {"POST", "/calls"},
    {"GET", "/calls?state=active"},
    {"GET", "/calls/a"},
    {"DELETE", "/calls/a"},
    {"GET", "/trunks"},
    {"GET", "/endpoints"},
    {"POST", "/endpoints"},
    {"GET", "/endpoints/a"},
    {"PUT", "/endpoints/a"},
    {"DELETE", "/endpoints/a"},
    {"GET", "/endpoints/a/calls"},
    {"POST", "/endpoints/a/activate"},
    {"POST", "/endpoints/a/deactivate"},
    {"GET", "/inbound_routes"},
    {"PUT", "/inbound_routes"},
    {"DELETE", "/inbound_routes"},
    {"PATCH", "/calls"},
};

TEST(ApiRefusals, OnlyThePublicRoutesAnswerWithoutTheKey) {
  Daemon daemon;
  const auto expect_closed_with = [&](int status, const std::string& body) {
    for (const HttpRequest& request : protected_routes) {
      EXPECT_THAT(daemon.send(request), is_reply(status, body)) << request.method << ' ' << request.target;
    }
    for (const auto& [target, type] : {std::pair{"/health", "application/json"},
                                       {"/stats", "application/json"},
                                       {"/metrics", "text/plain; version=0.0.4"},
                                       {"/dashboard", "text/html; charset=utf-8"}}) {
      const test::HttpReply reply = daemon.send({"GET", target});
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.header("Content-Type"), type);
    }
  };
  expect_closed_with(401, "");

  daemon.options().environment["KELVARON_API_KEY"] = std::nullopt;
  daemon.restart();
  expect_closed_with(503, error("auth non configurée"));
}

/// A refusal, and the daemon that it is asked of when that is not the main one.
struct Refusal {
  HttpRequest request;
  int status;
  testing::Matcher<std::string> body;
  const Daemon* daemon = nullptr;
};

TEST(ApiRefusals, BadInputGetsItsErrorAndChangesNothing) {
  const test::FakeSipPeer trunk;
  test::FakeSipPeer silent;  // Its trunk never gets past connecting.
  silent.auto_respond("REGISTER", std::nullopt);
  Daemon daemon({.config = trunk.trunk_toml("carrier", false) + silent.trunk_toml("waiting", true)});
  const Daemon keyless({.environment = {{"KELVARON_API_KEY", std::nullopt}}});
  const auto state = [&] {
    return daemon.get("/endpoints").json()["endpoints"].size() +
           daemon.get("/inbound_routes").json()["inbound_routes"].size();
  };
  const size_t before = state();

  const std::string not_json = "Failed to parse the request body as JSON: ";
  const std::string wrong_shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string call = R"({"call_id":"a","destination":"123")";
  const std::string deep(400'000, '[');
  const std::string nested = deep + std::string(deep.size(), ']');
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body_limit + 1, std::string(body_limit + 1, ' '));

  const Refusal cases[] = {
      {{"POST", "/calls", "{", {{"X-API-Key", "wrong"}, json}}, 401, ""},
      {keyed("GET", "/endpoints"), 503, error("auth non configurée"), &keyless},
      {{"GET", "/"}, 404, ""},
      {{"GET", "/calls/"}, 404, ""},
      {{"GET", "/calls/a/b"}, 404, ""},
      {{"OPTIONS", "*"}, 404, ""},
      {keyed("GET", "/calls/a%20%22b"), 404, error("call not found: a \"b")},
      {keyed("HEAD", "/calls/a"), 404, ""},
      {keyed("GET", "http://127.0.0.1/endpoints/Carrier"), 404, error("call not found: Carrier")},
      {keyed("GET", "/endpoints/other/calls"), 404, error("call not found: other")},
      {keyed("PUT", "/calls"), 405, ""},
      {{"POST", "/health"}, 405, ""},

      {{"POST", "/calls", std::string(body_limit + 1, ' ')}, 413, "length limit exceeded"},
      {{"POST", "/calls", chunked, {key, json, {"Transfer-Encoding", "chunked"}}},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {keyed("POST", "/calls", std::string(body_limit, ' ')), 400, StartsWith(not_json)},
      {{"POST", "/calls", "zz\r\n", {key, json, {"Transfer-Encoding", "chunked"}}},
       400,
       StartsWith("Failed to buffer the request body: ")},
      {{"POST", "/calls", call + "}", {key}}, 415, "Expected request with `Content-Type: application/json`"},
      {{"PUT", "/endpoints/carrier", "{}", {key, {"Content-Type", "text/json"}}}, 415, testing::_},
      {{"POST", "/calls", "{}", {key, {"Content-Type", "Application/x+JSON ; charset=utf-8"}}},
       422,
       StartsWith(wrong_shape + "missing field `call_id`")},

      {keyed("GET", "/calls/%ff"), 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {keyed("GET", "/calls"), 400, error("only ?state=active is supported")},
      {keyed("GET", "/calls?state=queued"), 400, error("only ?state=active is supported")},
      {keyed("GET", "/calls?state=active&st%61te"), 400, "Failed to deserialize query string: duplicate field `state`"},

      {keyed("POST", "/calls", call + "} x"), 400, StartsWith(not_json + "trailing characters")},
      {keyed("POST", "/calls", call + ",\"model\":\"\xff\"}"), 400, StartsWith(not_json)},
      {keyed("POST", "/calls", call + R"(,"unknown":)" + deep), 400, StartsWith(not_json)},
      {keyed("POST", "/calls", call + R"(,"tools":[{"name":"t","parameters":)" + nested + "}]}"), 400,
       StartsWith(not_json)},
      {keyed("POST", "/calls", call + R"(,"recording":null})"), 422,
       StartsWith(wrong_shape + "recording: invalid type")},
      {keyed("POST", "/calls", call + R"(,"call_id":"b"})"), 422, HasSubstr("duplicate field `call_id`")},
      {keyed("POST", "/calls", call + R"(,"objectives":")" + std::string(900'000, 'x') + "\"}"), 400,
       error("invalid call request: objectives exceeds maximum length (900000 > 8192 bytes)")},
      {keyed("POST", "/calls", call + R"(,"trunk":"other"})"), 422, error("unknown or unregistered trunk: other")},
      {keyed("POST", "/calls", call + R"(,"trunk":"carrier","caller_id":"1000@evil>;tag=x"})"), 400,
       error(R"(invalid call request: caller_id is not a number: forbidden character in "1000@evil>;tag=x")")},
      {keyed("POST", "/calls", call + R"(,"trunk":"carrier","caller_id":"\"Bob\" <sip:1@evil>"})"), 400,
       HasSubstr("caller_id is not a number: forbidden character in")},
      {keyed("POST", "/calls", call + "}"), 400,
       error("invalid call request: trunk is required (no default trunk configured)")},
      {keyed("POST", "/calls", call + R"(,"trunk":"waiting"})"), 422,
       error("unknown or unregistered trunk: waiting is not registered (connecting)")},

      {keyed("POST", "/endpoints", nested), 422, StartsWith(wrong_shape)},
      {keyed("POST", "/endpoints", R"({"name":"a","host":"h","expiry":4294967296})"), 422,
       StartsWith(wrong_shape + "expiry: ")},
      {keyed("POST", "/endpoints", R"({"name":"a","host":" "})"), 400,
       error("invalid call request: endpoint host is required")},
      {keyed("POST", "/endpoints", R"({"name":" carrier ","host":"127.0.0.1","register":false})"), 409,
       error("conflict: endpoint 'carrier' already exists")},
      {keyed("PUT", "/endpoints/carrier", "{}"), 409, HasSubstr("cannot be edited via API")},
      {keyed("DELETE", "/endpoints/carrier"), 409, HasSubstr("cannot be deleted via API")},
      {keyed("POST", "/endpoints/carrier/deactivate", " "), 400,
       error(R"(invalid deactivate body (expected {"drain":"force"}))")},
      {keyed("POST", "/endpoints/carrier/deactivate", R"(["force",1])"), 400, HasSubstr("invalid deactivate body")},

      {keyed("PUT", "/inbound_routes", R"({"trunk":"t","did":"1","handler":{"type":"static"}})"), 422,
       HasSubstr("unknown variant `static`")},
      {keyed("PUT", "/inbound_routes", R"({"trunk":"t","did":"1","handler":{"x":)" + nested + "}}"), 422,
       HasSubstr("missing field `type`")},
      {keyed("PUT", "/inbound_routes", R"({"trunk":"t","did":"1","handler":{"type":"webhook","url":["u"]}})"), 422,
       StartsWith(wrong_shape + "handler.url: invalid type: sequence, expected a string")},
      {keyed("PUT", "/inbound_routes", R"(["t","1",["webhook","file:///etc/passwd"]])"), 400,
       error("invalid call request: handler.url must be an http(s) URL")},
      {keyed("PUT", "/inbound_routes",
             R"({"trunk":"t","did":"1\r\n2","handler":{"type":"webhook","url":"http://h/"}})"),
       400, error("invalid call request: did must not contain control characters")},
      {keyed("PUT", "/inbound_routes",
             R"({"trunk":"t","did":"1","handler":{"type":"webhook","url":"http://h/\nX: y"}})"),
       400, error("invalid call request: handler.url must not contain control characters")},
      {keyed("POST", "/endpoints", R"({"name":"a","host":"h","register":false,"username":"u","password":"p\u0000"})"),
       400, error("invalid call request: endpoint password must not contain control characters")},
      {keyed("DELETE", "/inbound_routes"), 400, error("trunk and did are required (query or JSON body)")},
      {keyed("DELETE", "/inbound_routes?trunk=t", R"({"trunk":"t","did":"1"})"), 400, HasSubstr("are required")},
      {keyed("DELETE", "/inbound_routes", "{"), 400, error(R"(invalid body (expected {"trunk": …, "did": …}))")},
      {keyed("DELETE", "/inbound_routes?trunk=+t%ff&did=%2B1+2", "{"), 404,
       error("call not found: inbound route (trunk 't\ufffd', did '12')")},
  };
  for (const auto& [request, status, body, other] : cases) {
    EXPECT_THAT((other != nullptr ? *other : daemon).send(request), is_reply(status, body))
        << request.to_string().substr(0, 300);
  }
  EXPECT_EQ(daemon.send(keyed("POST", "/calls/a")).header("Allow"), "GET, HEAD, DELETE");

  EXPECT_EQ(state(), before);
  EXPECT_EQ(daemon.get("/endpoints/carrier").json()["active"], true);
  EXPECT_EQ(daemon.metric("kelvaron_active_calls"), 0);
  EXPECT_EQ(daemon.metric("kelvaron_http_requests_active"), 1);
}

// A request whose body is not delimited as chunked alone gets its one answer and a closed connection, so that what a
// proxy in front passed on as its body is never answered as a request of its own; framed requests one after another on
// a connection are each answered.
TEST(ApiRefusals, ABodyThatIsNotFramedIsNeverReadAsTheNextRequest) {
  Daemon daemon;
  const std::string head = fmt::format("HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\n", key.name, key.value);
  const std::string inner = "GET /endpoints " + head + "Connection: close\r\n\r\n";
  const auto answers = [](std::string_view text) {
    size_t count = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string_view::npos; at = text.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
  };
  const auto exchange = [&](const std::string& request) {
    const test::TcpClient client(daemon.http_port());
    client.send(request);
    return client.read_to_end();
  };
  for (const auto& [coding, status] : {std::pair{"xchunked", 501}, {"gzip", 501}, {"chunked, identity", 400}}) {
    for (const char* target : {"/health", "/calls"}) {
      const std::string reply = exchange(fmt::format(
          "POST {} {}Content-Type: application/json\r\nTransfer-Encoding: {}\r\n\r\n{}", target, head, coding, inner));
      EXPECT_THAT(reply, StartsWith(fmt::format("HTTP/1.1 {} ", status))) << target << ' ' << coding;
      EXPECT_EQ(answers(reply), 1) << target << ' ' << coding << ":\n" << reply;
    }
  }
  const std::string pipelined = exchange(fmt::format(
      "POST /calls {}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n{}",
      head, inner));
  EXPECT_THAT(pipelined,
              testing::ContainsRegex("^HTTP/1.1 422 .*missing field `call_id`.*HTTP/1.1 200 OK.*\"endpoints\""));
  EXPECT_EQ(answers(pipelined), 2) << pipelined;
}

// Each text of a call, an endpoint or a route is refused with the name of its field when it holds a character that
// changes how it reads or is shown, wherever it stands, or is over its limit; nothing of it is kept.
TEST(ApiRefusals, EveryTextOfEveryDoorIsCheckedAlike) {
  test::FakeSipPeer trunk;
  Daemon daemon({.config = trunk.trunk_toml("carrier", false)});
  const auto state = [&] { return daemon.get("/endpoints").body + daemon.get("/inbound_routes").body; };
  ASSERT_EQ(daemon.send(keyed("POST", "/endpoints", R"({"name":"made","host":"127.0.0.1","register":false})")).status,
            201);
  const std::string before = state();
  struct Door {
    std::string method;
    std::string target;
    Json body;
    std::vector<std::string> fields;  ///< JSON pointers, without their leading "/".
    std::string_view prefix;          ///< Of the field's name in the error.
    std::vector<std::string> names;   ///< Of all the door's texts, those that are a name, a host or an address.
  };
  const Door doors[] = {
      {"POST",
       "/calls",
       {{"call_id", "a"},
        {"destination", "123"},
        {"trunk", "carrier"},
        {"objectives", "x"},
        {"tools", {{{"name", "t"}, {"description", "d"}}}},
        {"audio", {{"background_noise", "n"}, {"activity_noise", "n"}}}},
       {"callback_url", "proxy_url", "api_key", "model", "language", "agent_id", "tools/0/name",
        "audio/background_noise", "audio/activity_noise"},
       "",
       {"callback_url", "proxy_url", "trunk", "caller_id", "destination"}},
      {"POST",
       "/endpoints",
       {{"name", "e"}, {"host", "h"}, {"register", false}},
       {"name", "host", "outbound_proxy", "username", "auth_username", "password", "number"},
       "endpoint ",
       {"name", "host", "outbound_proxy", "username", "auth_username", "number"}},
      {"PUT",
       "/endpoints/made",
       Json::object(),
       {"host", "outbound_proxy", "username", "auth_username", "password", "number"},
       "endpoint ",
       {"host", "outbound_proxy", "username", "auth_username", "number"}},
      {"PUT",
       "/inbound_routes",
       {{"trunk", "t"}, {"did", "1"}, {"handler", {{"type", "webhook"}, {"url", "http://h/"}}}},
       {"trunk", "did", "handler/url"},
       "",
       {"trunk", "did", "handler/url"}},
  };
  // In the middle of a text and at either end, where a trim would take it off.
  const std::string refused[] = {"1\r\nX: y", std::string("1\0", 2),
                                 "a\u2028b",  "a\u202eb",
                                 "a\u2067b",  "1\u200f",
                                 "\u061c1",   "a\u200eb",
                                 "1\u0085",   "1\u2028",
                                 "\u20291"};
  const auto refusal = [](std::string_view name) {
    return is_reply(400, error(fmt::format("invalid call request: {} must not contain control characters", name)));
  };
  const auto name_of = [](std::string pointer) {
    const size_t tools = pointer.find("tools/0/");
    if (tools != std::string::npos) pointer.replace(tools, 8, "tools[0].");
    std::ranges::replace(pointer, '/', '.');
    return pointer;
  };
  for (const Door& door : doors) {
    for (const std::string& field : door.fields) {
      const Json::json_pointer pointer("/" + field);
      const std::string name = fmt::format("{}{}", door.prefix, name_of(field));
      for (const std::string& text : refused) {
        Json body = door.body;
        body[pointer] = text;
        EXPECT_THAT(daemon.send(keyed(door.method, door.target, body.dump())), refusal(name)) << name << " " << text;
      }
      Json body = door.body;
      body[pointer] = std::string(300'000, 'x');
      EXPECT_THAT(
          daemon.send(keyed(door.method, door.target, body.dump())),
          is_reply(400, HasSubstr(fmt::format("invalid call request: {} exceeds maximum length (300000 > ", name))))
          << name;
    }
    // A name, a host or an address holds no format character either: unseen, it would make it another than it shows.
    for (const std::string& field : door.names) {
      const std::string name = fmt::format("{}{}", door.prefix, name_of(field));
      for (const std::string& text : {"\ufeff127.0.0.1", "12\u200b3", "1\u00ad", "\u20601"}) {
        Json body = door.body;
        body[Json::json_pointer("/" + field)] = text;
        EXPECT_THAT(
            daemon.send(keyed(door.method, door.target, body.dump())),
            is_reply(400, error(fmt::format("invalid call request: {} must not contain format characters", name))))
            << name << " " << text;
      }
    }
  }
  // A tool's schema: every name and value inside it, at any depth, under the schema's own name. A value may run over
  // lines, as a description does, so the first text is a name's alone.
  const auto with_schema = [&](const Json& properties) {
    Json body = doors[0].body;
    body["tools"][0]["parameters"] = {{"type", "object"}, {"properties", properties}};
    return keyed("POST", "/calls", body.dump());
  };
  for (const std::string& text : refused) {
    EXPECT_THAT(daemon.send(with_schema({{text, {{"type", "string"}}}})), refusal("tools[0].parameters")) << text;
    if (&text == &refused[0]) continue;
    EXPECT_THAT(daemon.send(with_schema({{"x", {{"description", text}}}})), refusal("tools[0].parameters")) << text;
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(daemon.metric("kelvaron_active_calls"), 0);

  // Prose keeps them, and so do the other texts: an emoji sequence is joined with U+200D.
  const std::string joined = "\U0001f469\u200d\U0001f4bb";
  Json call = doors[0].body;
  call["objectives"] = "Greet " + joined;
  call["agent_id"] = joined;
  call["tools"][0]["description"] = "soft\u00adhyphen";
  call["tools"][0]["parameters"] = {{"type", "object"}, {"properties", {{"x", {{"description", joined}}}}}};
  ASSERT_EQ(daemon.send(keyed("POST", "/calls", call.dump())).status, 202);
  test::FakeCall dialled = trunk.expect_call();
  dialled.respond(486);
  EXPECT_TRUE(test::eventually([&] { return daemon.metric("kelvaron_active_calls") == 0; }));
  EXPECT_EQ(daemon.wait_for_cdr("a").value("agent_id", ""), joined);
}

TEST(ApiRefusals, ARequestUnderWayAtShutdownIsStillAnswered) {
  Daemon daemon;
  const std::string request = keyed("POST", "/calls", R"({"call_id":"a","destination":"123"})").to_string();
  const test::TcpClient client(daemon.http_port());
  client.send(request.substr(0, request.size() - 1));
  ASSERT_TRUE(test::eventually([&] { return daemon.metric("kelvaron_http_requests_active") == 2; }));

  daemon.process().signal(SIGTERM);
  ASSERT_TRUE(daemon.wait_for_log("phase 2/5"));
  ASSERT_TRUE(test::eventually([&] { return !test::TcpClient(daemon.http_port()); }));
  client.send("}");
  EXPECT_THAT(client.read_to_end(),
              testing::AllOf(StartsWith("HTTP/1.1 503"), testing::EndsWith(error("service is shutting down"))));
  EXPECT_EQ(daemon.wait_for_exit(), 0);
}

/// One client that takes every slot that it can: each of its sockets sends a request head a byte at a time, and a
/// socket that the daemon closes is opened again at once.
class Trickler {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Reopening {
    Paced,   ///< At most 64 sockets a step, so that the churn of sockets refused at once does not take the machine.
    AtOnce,  ///< Each socket as soon as the daemon has closed it, as a client that reconnects on every close.
  };

  /// The sockets come from the addresses in turn.
  Trickler(uint16_t port, size_t sockets, std::vector<net::IpAddress> from = {net::IpAddress::loopback()},
           Reopening reopening = Reopening::Paced)
      : port_(port), from_(std::move(from)), reopening_(reopening), sockets_(sockets) {
    for (size_t index = 0; index < sockets; ++index) sockets_[index].from = from_[index % from_.size()];
    for (Socket& socket : sockets_) open(socket);
  }

  /// A byte down every socket once a step's time has passed, and those that the daemon has closed opened again.
  void step() {
    if (reopening_ == Reopening::AtOnce) {
      wait_for_a_close();
    } else {
      std::this_thread::sleep_for(pace);
    }
    const bool byte_due = Clock::now() >= next_byte_;
    if (byte_due) next_byte_ = Clock::now() + pace;
    size_t reopened = 0;
    for (Socket& socket : sockets_) {
      char byte = 0;
      const ssize_t read = recv(socket.client->get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      const bool closed = read == 0 || (read < 0 && errno != EAGAIN);
      if (!closed) {
        if (!byte_due) continue;
        if (send(socket.client->get(), &head[socket.sent % head.size()], 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
          ++socket.sent;
          continue;
        }
      }
      if (reopening_ == Reopening::Paced && reopened++ >= 64) continue;
      // Refused ones are closed as they are accepted; one that was let in lived at least the time that it was given.
      if (Clock::now() - socket.opened >= net::head_patience / 2) ++cut_;
      ++reopened_;
      open(socket);
    }
  }

  [[nodiscard]] size_t reopened() const { return reopened_; }
  /// Closed after they had been let in and had trickled for a while.
  [[nodiscard]] size_t cut() const { return cut_; }

 private:
  static constexpr Duration pace = 20ms;
  static constexpr std::string_view head = "GET /health HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  struct Socket {
    net::IpAddress from;
    std::unique_ptr<test::TcpClient> client;
    Clock::time_point opened;
    size_t sent = 0;
  };

  void open(Socket& socket) const {
    socket = {socket.from, std::make_unique<test::TcpClient>(port_, socket.from), Clock::now()};
  }

  /// Until a socket is closed, or a byte is due.
  void wait_for_a_close() {
    polled_.resize(sockets_.size());
    for (size_t index = 0; index < sockets_.size(); ++index) {
      polled_[index] = {.fd = sockets_[index].client->get(), .events = POLLRDHUP};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_byte_ - Clock::now());
    poll(polled_.data(), polled_.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
  }

  uint16_t port_;
  std::vector<net::IpAddress> from_;
  Reopening reopening_;
  std::vector<Socket> sockets_;
  std::vector<pollfd> polled_;
  Clock::time_point next_byte_ = Clock::now();
  size_t reopened_ = 0;
  size_t cut_ = 0;
};

/// The resident memory of a process, in MiB, for a test to show beside what it measured.
double resident_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

/// Lets this process open so many sockets and a margin, if its hard limit allows.
bool allow_sockets(size_t sockets) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 2 * sockets));
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= sockets + 200;
}

// The daemon may keep 1,024 connections; one address takes a quarter of them, and holds none long with a head that
// never ends, so that a probe of /health from elsewhere is always let in.
TEST(ApiRefusals, OneClientThatTricklesOnEverySocketLeavesHealthAnsweredToOthers) {
  constexpr size_t sockets = 1100;
  ASSERT_TRUE(allow_sockets(sockets)) << "the test needs a socket for each connection";

  Daemon daemon({.launcher = {"prlimit", "--nofile=4096"}});
  const double resident_before = resident_mib(daemon.process().pid());
  std::optional<Trickler> trickler(std::in_place, daemon.http_port(), sockets);
  const auto prober = *net::IpAddress::parse("127.0.0.2");
  size_t probes = 0;
  std::vector<std::string> unanswered;
  Duration slowest{};
  // Long enough for the first sockets let in to be cut, reopened and cut again.
  for (const auto end = Trickler::Clock::now() + 2 * net::head_patience + 2s; Trickler::Clock::now() < end;) {
    trickler->step();
    const auto sent = Trickler::Clock::now();
    const test::TcpClient probe(daemon.http_port(), prober);
    probe.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string reply = probe.read_to_end();
    slowest = std::max<Duration>(slowest, Trickler::Clock::now() - sent);
    ++probes;
    if (!reply.starts_with("HTTP/1.1 200")) unanswered.push_back(reply);
  }
  std::cout << fmt::format(
      "{} probes of /health, the slowest answered in {} ms; {} sockets reopened, {} cut; resident {:.0f} -> {:.0f} "
      "MiB\n",
      probes, slowest / 1ms, trickler->reopened(), trickler->cut(), resident_before,
      resident_mib(daemon.process().pid()));
  EXPECT_THAT(unanswered, testing::IsEmpty()) << "of " << probes << " probes";
  EXPECT_GT(trickler->cut(), 0) << "a head that never ends keeps no slot";
  EXPECT_GT(trickler->reopened(), sockets);
  trickler.reset();
  EXPECT_TRUE(test::eventually(
      [&] { return daemon.metric("kelvaron_http_connections_refused_total").value_or(0) > sockets - 1024 / 4; }));
  EXPECT_TRUE(daemon.log().contains("HTTP connection limit reached for one address"));
}

/// Clients that keep their connections alive and ask for /health on each every two seconds, as monitors do; a
/// connection that the daemon closes is opened again at once, so that every slot stays taken.
class KeptAlive {
 public:
  using Clock = std::chrono::steady_clock;

  KeptAlive(uint16_t port, const std::vector<net::IpAddress>& from, size_t each) : port_(port) {
    const auto start = Clock::now();
    for (const net::IpAddress& address : from) {
      for (size_t index = 0; index < each; ++index) {
        const auto due = start + period * sockets_.size() / (from.size() * each);
        sockets_.push_back({address, std::make_unique<test::TcpClient>(port, address), due});
      }
    }
  }

  /// Reads what each connection was answered, opens again those that were closed, and asks on those whose turn has
  /// come.
  void step() {
    std::this_thread::sleep_for(pace);
    for (Socket& socket : sockets_) {
      std::array<char, 4096> buffer{};
      ssize_t read = 0;
      while ((read = recv(socket.client->get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        answers_ += std::string_view(buffer.data(), read).starts_with("HTTP/1.1 200") ? 1 : 0;
      }
      if (read == 0 || errno != EAGAIN) {
        ++reopened_;
        socket.client = std::make_unique<test::TcpClient>(port_, socket.from);
      }
      if (Clock::now() < socket.due) continue;
      socket.due = Clock::now() + period;
      socket.client->send("GET /health HTTP/1.1\r\n\r\n");
    }
  }

  [[nodiscard]] size_t answers() const { return answers_; }
  [[nodiscard]] size_t reopened() const { return reopened_; }

 private:
  static constexpr Duration pace = 20ms;
  static constexpr Duration period = 2s;

  struct Socket {
    net::IpAddress from;
    std::unique_ptr<test::TcpClient> client;
    Clock::time_point due;
  };

  uint16_t port_;
  std::vector<Socket> sockets_;
  size_t answers_ = 0;
  size_t reopened_ = 0;
};

constexpr std::string_view health_probe = "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n";

/// A probe from its own address, of /health unless another request is given: its reply, and how long it took in
/// milliseconds.
std::pair<std::string, int64_t> probe(uint16_t port, const net::IpAddress& from,
                                      std::string_view request = health_probe) {
  const auto sent = std::chrono::steady_clock::now();
  const test::TcpClient client(port, from);
  client.send(request);
  std::string reply = client.read_to_end();
  return {std::move(reply), (std::chrono::steady_clock::now() - sent) / 1ms};
}

std::vector<net::IpAddress> loopback_addresses(size_t first, size_t count) {
  std::vector<net::IpAddress> addresses;
  for (size_t last = first + count; first < last; ++first) {
    addresses.push_back(*net::IpAddress::parse(fmt::format("127.0.0.{}", first)));
  }
  return addresses;
}

// Under a descriptor limit of 1,024 the daemon keeps 256 connections, 64 from one address: four addresses within their
// shares fill them all, and a fifth still gets in because the idlest connection makes room.
TEST(ApiRefusals, SeveralAddressesThatKeepEverySlotLeaveHealthAnsweredToAnother) {
  Daemon daemon({.launcher = {"prlimit", "--nofile=1024"}});
  std::optional<KeptAlive> monitors(std::in_place, daemon.http_port(), loopback_addresses(1, 4), 1024 / 4 / 4);
  const auto prober = *net::IpAddress::parse("127.0.0.5");
  std::vector<std::string> unanswered;
  size_t probes = 0;
  int64_t slowest = 0;
  for (const auto end = KeptAlive::Clock::now() + 20s; KeptAlive::Clock::now() < end; ++probes) {
    monitors->step();
    const auto [reply, took] = probe(daemon.http_port(), prober);
    slowest = std::max(slowest, took);
    if (!reply.starts_with("HTTP/1.1 200")) unanswered.push_back(reply);
  }
  const size_t answers = monitors->answers();
  const size_t reopened = monitors->reopened();
  monitors.reset();  // Their address's share would refuse the metrics' own connection.
  const auto evicted = daemon.metric("kelvaron_http_connections_evicted_total").value_or(0);
  std::cout << fmt::format(
      "{} probes of /health, the slowest answered in {} ms; {} monitor answers, {} reopened, {} "
      "connections closed to make room\n",
      probes, slowest, answers, reopened, evicted);
  EXPECT_THAT(unanswered, testing::IsEmpty()) << "of " << probes << " probes";
  EXPECT_GT(answers, 1024 / 4) << "the monitors were served too";
  EXPECT_GE(evicted, static_cast<double>(probes) / 2) << "the slots were full at most probes";
  EXPECT_TRUE(daemon.log().contains("closing the idlest connection to let a new one in"));
}

// Eight addresses trickle heads into every slot that their shares allow, twice as many as there are: a probe from a
// ninth is let in by closing the head that has been coming in longest, and is not itself closed by the next newcomer
// before its request has been read.
TEST(ApiRefusals, SeveralAddressesThatTrickleHeadsLeaveHealthAnsweredToAnother) {
  Daemon daemon({.launcher = {"prlimit", "--nofile=1024"}});
  Trickler trickler(daemon.http_port(), 8 * 1024 / 4 / 4, loopback_addresses(1, 8));
  const auto prober = *net::IpAddress::parse("127.0.0.9");
  std::vector<std::string> unanswered;
  size_t probes = 0;
  int64_t slowest = 0;
  {
    // The sockets go on trickling and being opened again while each probe waits for its answer.
    const std::jthread trickling([&trickler](const std::stop_token& stop) {
      while (!stop.stop_requested()) trickler.step();
    });
    for (const auto end = Trickler::Clock::now() + 20s; Trickler::Clock::now() < end; ++probes) {
      std::this_thread::sleep_for(100ms);
      const auto [reply, took] = probe(daemon.http_port(), prober);
      slowest = std::max(slowest, took);
      if (!reply.starts_with("HTTP/1.1 200")) unanswered.push_back(reply);
    }
  }
  std::cout << fmt::format("{} of {} probes of /health answered, the slowest in {} ms; {} sockets reopened, {} cut\n",
                           probes - unanswered.size(), probes, slowest, trickler.reopened(), trickler.cut());
  EXPECT_THAT(unanswered, testing::IsEmpty()) << "of " << probes << " probes";
  EXPECT_GT(trickler.reopened(), 0) << "the trickling sockets were let in and closed";
}

// Forty-nine addresses keep sixty connections each trickling heads, eleven times the 256 slots, on threads of their
// own, and open each again as soon as it is closed. Each comes to hold about its fair share, and a socket opened again
// at its share makes no room: probes from two other addresses, of /health and of a keyed route, are let in and
// answered, and the trickling sockets do not close each other's connections, or the probes', in turn.
TEST(ApiRefusals, ManyAddressesThatTrickleAndReconnectAtOnceLeaveOthersTheirShare) {
  constexpr size_t addresses = 49;
  constexpr size_t each = 60;
  constexpr size_t threads = 2;
  ASSERT_TRUE(allow_sockets(addresses * each)) << "the test needs a socket for each connection";
  Daemon daemon({.launcher = {"prlimit", "--nofile=1024"}});
  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (size_t thread = 0, first = 2; thread < threads; ++thread) {
    const size_t count = (addresses + thread) / threads;
    tricklers.push_back(std::make_unique<Trickler>(daemon.http_port(), count * each, loopback_addresses(first, count),
                                                   Trickler::Reopening::AtOnce));
    first += count;
  }
  const std::string keyed_probe =
      fmt::format("GET /trunks HTTP/1.1\r\n{}: {}\r\nConnection: close\r\n\r\n", key.name, key.value);
  const std::pair<net::IpAddress, std::string_view> probes[] = {
      {*net::IpAddress::parse("127.0.0.51"), health_probe},
      {*net::IpAddress::parse("127.0.0.52"), keyed_probe},
  };
  std::vector<std::string> unanswered;
  size_t sent = 0;
  std::vector<int64_t> took_ms;
  {
    std::vector<std::jthread> trickling;
    for (const auto& trickler : tricklers) {
      trickling.emplace_back([&trickler](const std::stop_token& stop) {
        while (!stop.stop_requested()) trickler->step();
      });
    }
    // Long enough for the heads let in first to be cut twice, and the slots shared out again each time.
    for (const auto end = Trickler::Clock::now() + 2 * net::head_patience + 2s; Trickler::Clock::now() < end; ++sent) {
      std::this_thread::sleep_for(100ms);
      const auto& [from, request] = probes[sent % std::size(probes)];
      const auto [reply, took] = probe(daemon.http_port(), from, request);
      took_ms.push_back(took);
      if (!reply.starts_with("HTTP/1.1 200")) unanswered.push_back(reply);
    }
  }
  size_t reopened = 0;
  size_t cut = 0;
  for (const auto& trickler : tricklers) {
    reopened += trickler->reopened();
    cut += trickler->cut();
  }
  tricklers.clear();
  const auto evicted = daemon.metric("kelvaron_http_connections_evicted_total").value_or(0);
  std::ranges::sort(took_ms);
  std::cout << fmt::format(
      "{} of {} probes answered, {} within 1 s, the median in {} ms and the slowest in {} ms; {} sockets reopened, {} "
      "cut; {} connections closed to make room\n",
      sent - unanswered.size(), sent, std::ranges::count_if(took_ms, [](int64_t took) { return took < 1000; }),
      took_ms[took_ms.size() / 2], took_ms.back(), reopened, cut, evicted);
  EXPECT_GE(10 * (sent - unanswered.size()), 9 * sent) << testing::PrintToString(unanswered);
  EXPECT_GT(reopened, addresses * each) << "the trickling sockets were refused and opened again";
  EXPECT_LT(10 * evicted, static_cast<double>(reopened))
      << "a socket opened again at its address's share makes no room";
}

// A call left in progress that the database will not let be closed: the start-up cannot be completed, so the call side
// stays out of service, while what watches the daemon goes on answering.
TEST(ApiRefusals, WhileNotReadyTheCallSideRefusesAndTheWatchersStillAnswer) {
  Daemon daemon;
  daemon.stop();
  daemon.freeze_a_call_in_progress();
  daemon.options().until = Daemon::Until::Spawned;
  daemon.start();
  ASSERT_TRUE(daemon.wait_for_log("startup reconciliation failed"));
  ASSERT_TRUE(test::eventually([&] { return daemon.get("/metrics").status == 200; }));

  EXPECT_THAT(daemon.get("/stats"), is_reply(500, error("stats unavailable: endpoints")));
  EXPECT_TRUE(daemon.wait_for_log("stats: échec de la lecture de endpoints"));
  for (const char* target : {"/calls?state=active", "/calls/frozen", "/endpoints", "/trunks"}) {
    EXPECT_THAT(daemon.get(target), is_reply(503, error("call controller projection is not ready"))) << target;
  }
  EXPECT_THAT(daemon.del("/calls/frozen"), is_reply(503, error("call controller projection is not ready")));
  EXPECT_EQ(daemon.get("/inbound_routes").status, 200);
  EXPECT_EQ(daemon.get("/health").status, 200);
  const Json ready = daemon.get("/ready").json();
  EXPECT_EQ(ready["ready"], false);
  EXPECT_EQ(ready["checks"].back().dump(),
            R"({"detail":"startup reconciliation in progress","name":"reconciliation","ok":false})");
}

}  // namespace
}  // namespace kelvaron
