#include "net/http_server.h"

#include <sys/resource.h>

#include "support/runtime_test.h"
#include "support/tcp_client.h"

namespace kelvaron::net {
namespace {

using test::TcpClient;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

struct Signals {
  runtime::Flag entered;
  std::shared_ptr<std::atomic<size_t>> answering = std::make_shared<std::atomic<size_t>>(0);
  runtime::Flag proceed;
  runtime::Flag stream_dropped;
};

class EndlessStream : public BodyStream {
 public:
  EndlessStream(uint64_t size, runtime::Flag dropped) : size_(size), dropped_(std::move(dropped)) {}
  ~EndlessStream() override { dropped_.set(); }
  std::optional<uint64_t> size() const override { return size_; }
  Task<Result<std::string>> next() override { co_return std::string(65536, 'x'); }

 private:
  uint64_t size_;
  runtime::Flag dropped_;
};

Task<ServerResponse> handle(Signals signals, ServerRequest request) {
  signals.entered.set();
  ++*signals.answering;
  if (request.target == "/slow") co_await signals.proceed.wait();
  if (request.target == "/refuse") co_return ServerResponse{.status = 401};
  if (const auto size = base::parse_integer<uint64_t>(request.target.substr(1))) {
    co_return ServerResponse{.stream = std::make_unique<EndlessStream>(*size, signals.stream_dropped)};
  }
  const auto body = co_await request.read_body(5);
  if (!body) co_return ServerResponse{.status = body.error().too_large ? 413 : 400};
  co_return ServerResponse{.body = "<" + *body + ">"};
}

class HttpServerTest : public test::RuntimeTest {
 protected:
  HttpServerTest() {
    freeze_clock();
    auto listener = on_loop([] { return TcpListener::bind({IpAddress::loopback(), 0}).value(); });
    port_ = listener.local_address().port;
    server_ = start(serve_connections(std::move(listener), std::bind_front(handle, signals_), stop_));
  }

  /// Another server, with these limits, on a port of its own.
  std::pair<uint16_t, runtime::TaskHandle<>> serve_with(ConnectionLimits limits) {
    auto listener = on_loop([] { return TcpListener::bind({IpAddress::loopback(), 0}).value(); });
    const uint16_t port = listener.local_address().port;
    return {port,
            start(serve_connections(std::move(listener), std::bind_front(handle, signals_), stop_, std::move(limits)))};
  }

  Signals signals_;
  runtime::CancellationToken stop_;
  uint16_t port_;
  runtime::TaskHandle<> server_;
};

TEST_F(HttpServerTest, ServesOneRequestAfterAnotherOnAConnection) {
  const TcpClient client(port_);
  client.send("POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(
      "hello"
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"
      "HEAD / HTTP/1.1\r\n\r\n"
      "GET /3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(client.read_to_end(), testing::ContainsRegex("<hello>.*<abc>.*Length: 2\r\n\r\nHTTP.*\r\n\r\nxxx$"));
}

TEST_F(HttpServerTest, RefusesAndClosesWithoutReadingMore) {
  const std::string next = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::pair<std::string, const char*> cases[] = {
      {"nonsense\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nA: " + std::string(100'000, 'a'), "431"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "413"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n", "413"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100'000, 'a'), "400"},
      {"POST /refuse HTTP/1.1\r\nContent-Length: 18\r\n\r\nGET / HTTP/1.1\r\n\r\n", "401"},
      // A body that is not delimited as chunked alone; what follows it is never taken for another request.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + next, "501"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + next, "501"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, "501"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next, "400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + next, "400"},
      {fmt::format("POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: {}\r\n\r\n{}", next.size(), next),
       "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, "400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n" + next, "400"},
  };
  for (const auto& [request, status] : cases) {
    const TcpClient client(port_);
    client.send(request);
    EXPECT_THAT(client.read_to_end(), AllOf(StartsWith(fmt::format("HTTP/1.1 {}", status)), EndsWith("close\r\n\r\n")))
        << request.substr(0, 80);
  }
}

TEST_F(HttpServerTest, DropsClientsThatNeitherSendNorRead) {
  const TcpClient dawdler(port_);
  dawdler.send("GET / HT");
  const TcpClient deaf(port_);
  deaf.send("GET /999999999999 HTTP/1.1\r\n\r\n");
  test::wait(signals_.entered.wait());
  ASSERT_TRUE(test::eventually([&] {
    advance(client_patience);
    return signals_.stream_dropped.is_set();
  }));
  EXPECT_EQ(dawdler.read_to_end(), "");
}

TEST_F(HttpServerTest, ClosesAConnectionOverTheCapAtOnceWhileEveryOpenOneIsAnswered) {
  std::atomic<size_t> refused = 0;
  std::atomic<size_t> evicted = 0;
  const auto [port, server] =
      serve_with({.max_open = 2, .refused = [&refused] { ++refused; }, .evicted = [&evicted] { ++evicted; }});
  const TcpClient first(port);
  const TcpClient second(port);
  for (const TcpClient* client : {&first, &second}) client->send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return *signals_.answering == 2; }));
  const TcpClient over(port, IpAddress::parse("127.0.0.2").value());
  EXPECT_EQ(over.read_to_end(), "");
  ASSERT_TRUE(test::eventually([&] { return refused == 1; }));
  EXPECT_TRUE(log_.contains("HTTP connection limit reached; closing new connections"));
  signals_.proceed.set();
  for (const TcpClient* client : {&first, &second}) EXPECT_THAT(client->read_to_end(), EndsWith("<>"));
  EXPECT_EQ(evicted, 0) << "a connection being answered is never closed to make room";
  stop_.cancel();
  finish(server);
}

TEST_F(HttpServerTest, ClosesAnIdleConnectionSoon) {
  constexpr Duration idle = 5s;
  const auto [port, server] = serve_with({.idle = idle});
  const TcpClient kept_alive(port);
  kept_alive.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(kept_alive.read_until("<>"), EndsWith("<>"));
  const TcpClient silent(port);

  settle();
  advance(idle - 1ms);
  kept_alive.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(kept_alive.read_to_end(), EndsWith("<>"));
  advance(1ms);
  EXPECT_EQ(silent.read_to_end(), "");
  const TcpClient later(port);
  later.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(later.read_to_end(), EndsWith("<>"));

  const TcpClient lingering(port);
  lingering.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(lingering.read_until("<>"), EndsWith("<>"));
  settle();
  advance(idle);
  EXPECT_EQ(lingering.read_to_end(), "");
  stop_.cancel();
  finish(server);
}

TEST_F(HttpServerTest, AHeadMustBeWholeSoonAfterItsFirstByteHoweverItTrickles) {
  const TcpClient trickling(port_);
  const TcpClient prompt(port_);
  trickling.send("GET / HTTP/1.1\r\n");
  prompt.send("GET / HT");
  settle();
  for (Duration waited = 0s; waited < head_patience - 1s; waited += 1s) {
    advance(1s);
    trickling.send("A: b\r\n");
  }
  advance(1s - 1ms);
  prompt.send("TP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(prompt.read_to_end(), EndsWith("<>"));
  advance(1ms);
  EXPECT_EQ(trickling.read_to_end(), "");
}

TEST_F(HttpServerTest, OneAddressHoldsNoMoreThanItsShareOfTheSlots) {
  std::atomic<size_t> refused = 0;
  const auto [port, server] = serve_with({.max_open = 4, .max_per_peer = 2, .refused = [&refused] { ++refused; }});
  const auto served = [&](std::string_view from) {
    const TcpClient client(port, IpAddress::parse(from).value());
    client.send("GET / HTTP/1.0\r\n\r\n");
    return client.read_to_end().ends_with("<>");
  };
  // A connection that has been served and stays open; its slot may be taken only once a closed one has gone.
  std::vector<std::unique_ptr<TcpClient>> held;
  const auto hold = [&](std::string_view from) {
    auto client = std::make_unique<TcpClient>(port, IpAddress::parse(from).value());
    client->send("GET / HTTP/1.1\r\n\r\n");
    if (!client->read_until("<>").ends_with("<>")) return false;
    held.push_back(std::move(client));
    return true;
  };

  ASSERT_TRUE(hold("127.0.0.1") && hold("127.0.0.1"));
  EXPECT_FALSE(served("127.0.0.1"));
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(log_.contains("HTTP connection limit reached for one address; closing its new connections"));
  EXPECT_TRUE(served("127.0.0.3"));

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::eventually([&] { return hold("127.0.0.2"); }));
  held.front().reset();
  EXPECT_TRUE(test::eventually([&] { return served("127.0.0.1"); })) << "a closed connection gives its share back";
  stop_.cancel();
  finish(server);
}

// Several addresses, each within its share, hold every slot together: a new client is let in by closing the connection
// idle longest between requests, failing that the oldest of those whose request has not been read, whether its head is
// coming in or it has had no time to send yet; never one being answered.
TEST_F(HttpServerTest, WhenEverySlotIsTakenTheIdlestConnectionMakesRoom) {
  std::atomic<size_t> refused = 0;
  std::atomic<size_t> evicted = 0;
  const auto [port, server] =
      serve_with({.max_open = 4, .refused = [&refused] { ++refused; }, .evicted = [&evicted] { ++evicted; }});
  const auto from = [&](std::string_view address) { return TcpClient(port, IpAddress::parse(address).value()); };
  const auto served = [&](std::string_view address) {
    const TcpClient client = from(address);
    client.send("GET / HTTP/1.0\r\n\r\n");
    return client.read_to_end().ends_with("<>");
  };

  const TcpClient older_head = from("127.0.0.2");
  older_head.send("GET / HTTP/1.1\r\n");
  settle();
  advance(1s);
  const TcpClient kept_alive = from("127.0.0.1");
  kept_alive.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_THAT(kept_alive.read_until("<>"), EndsWith("<>"));
  settle();
  advance(1s);
  const TcpClient answered = from("127.0.0.3");
  answered.send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return *signals_.answering == 2; }));
  const TcpClient fresh = from("127.0.0.6");
  settle();

  EXPECT_TRUE(served("127.0.0.4"));
  EXPECT_EQ(kept_alive.read_to_end(), "") << "the idle one goes before a head that is coming in, though it is newer";
  EXPECT_EQ(evicted, 1);
  EXPECT_TRUE(log_.contains("HTTP connection limit reached; closing the idlest connection to let a new one in"));

  advance(1s);
  const TcpClient newer_head = from("127.0.0.4");
  newer_head.send("GET / HTTP/1.1\r\n");
  settle();
  EXPECT_TRUE(served("127.0.0.5"));
  fresh.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(fresh.read_until("<>"), EndsWith("<>")) << "one just accepted that has not yet sent is not idle";
  EXPECT_EQ(older_head.read_to_end(), "") << "of the heads and the new ones, the oldest goes";
  newer_head.send("\r\n");
  EXPECT_THAT(newer_head.read_until("<>"), EndsWith("<>"));
  signals_.proceed.set();
  EXPECT_THAT(answered.read_to_end(), EndsWith("<>"));
  EXPECT_EQ(evicted, 2);
  EXPECT_EQ(refused, 0);
  stop_.cancel();
  finish(server);
}

// The slots are shared among the addresses that hold them: a newcomer from an address at its share, rounded down,
// makes no room; one under it makes room by closing the idlest connection of the address that holds the most, though
// an address that holds less has one idle longer.
TEST_F(HttpServerTest, WhenEverySlotIsTakenOnlyAnAddressUnderItsFairShareMakesRoom) {
  std::atomic<size_t> refused = 0;
  std::atomic<size_t> evicted = 0;
  const auto [port, server] =
      serve_with({.max_open = 5, .refused = [&refused] { ++refused; }, .evicted = [&evicted] { ++evicted; }});
  const auto kept_alive = [&](std::string_view from) {
    auto client = std::make_unique<TcpClient>(port, IpAddress::parse(from).value());
    client->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_THAT(client->read_until("<>"), EndsWith("<>"));
    settle();
    advance(100ms);  // Well within the idle time.
    return client;
  };
  const auto still_served = [](const std::unique_ptr<TcpClient>& client) {
    client->send("GET / HTTP/1.1\r\n\r\n");
    return client->read_until("<>").ends_with("<>");
  };
  const auto refused_unread = [&](std::string_view from, size_t count) {
    const TcpClient newcomer(port, IpAddress::parse(from).value());
    return newcomer.read_to_end().empty() && test::eventually([&] { return refused == count; });
  };

  // Two addresses share five slots: the fair share is two.
  const auto a1 = kept_alive("127.0.0.2");
  const auto a2 = kept_alive("127.0.0.2");
  const auto b1 = kept_alive("127.0.0.1");
  const auto b2 = kept_alive("127.0.0.1");
  const auto b3 = kept_alive("127.0.0.1");
  EXPECT_TRUE(refused_unread("127.0.0.1", 1)) << "over its share";
  EXPECT_TRUE(refused_unread("127.0.0.2", 2)) << "at its share";
  EXPECT_EQ(evicted, 0);
  EXPECT_TRUE(still_served(a1) && still_served(b1)) << "nothing was closed for a newcomer that was refused";
  settle();
  advance(100ms);

  // An address that holds none is under its share: the idlest of the address that holds the most makes room, though
  // the other address has one idle longer.
  const auto c1 = kept_alive("127.0.0.3");
  EXPECT_EQ(b2->read_to_end(), "") << "the idlest of the address that holds the most";
  EXPECT_EQ(evicted, 1);
  EXPECT_TRUE(refused_unread("127.0.0.3", 3)) << "three addresses hold five slots: its share is one";

  // Two addresses hold the most alike: of their connections, the idlest goes.
  const auto d1 = kept_alive("127.0.0.4");
  EXPECT_EQ(a2->read_to_end(), "") << "the idlest of the two that hold the most";
  EXPECT_EQ(evicted, 2);
  for (const auto* client : {&a1, &b1, &b3, &c1, &d1}) EXPECT_TRUE(still_served(*client));
  EXPECT_EQ(refused, 3);
  stop_.cancel();
  finish(server);
}

// The one chosen to make room is told on its own loop. When that loop is too busy for it to hear in time, it is spared
// and the new one refused, rather than closed for nobody.
TEST_F(HttpServerTest, AConnectionChosenToMakeRoomIsSparedWhenTheNewOneCannotWait) {
  std::atomic<size_t> refused = 0;
  std::atomic<size_t> evicted = 0;
  const auto [port, server] =
      serve_with({.max_open = 2, .refused = [&refused] { ++refused; }, .evicted = [&evicted] { ++evicted; }});
  // The acceptor runs on the first loop, and connections go to the loops in turn: of two, one waits on the held one.
  runtime::Flag holding;
  runtime::Flag busy_ends;
  loop(1).post([holding, busy_ends] {
    holding.set();
    runtime::wait_blocking(busy_ends.wait());
  });
  test::wait(holding.wait());
  const TcpClient first(port);
  const TcpClient second(port, IpAddress::parse("127.0.0.2").value());
  for (const TcpClient* client : {&first, &second}) client->send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  const bool one_answering = test::eventually([&] { return *signals_.answering == 1; });
  const TcpClient newcomer(port, IpAddress::parse("127.0.0.3").value());
  const bool newcomer_refused = test::eventually([&] {
    runtime::clock_control::skip(1s);
    return refused == 1;
  });
  busy_ends.set();
  ASSERT_TRUE(one_answering && newcomer_refused);
  EXPECT_EQ(newcomer.read_to_end(), "");
  signals_.proceed.set();
  for (const TcpClient* client : {&first, &second}) {
    EXPECT_THAT(client->read_to_end(), EndsWith("<>")) << "the one chosen went on once its loop was free";
  }
  EXPECT_EQ(evicted, 0);
  stop_.cancel();
  finish(server);
}

TEST_F(HttpServerTest, AStopLetsTheRequestInFlightFinish) {
  const TcpClient idle(port_);
  const TcpClient busy(port_);
  busy.send("GET /slow HTTP/1.1\r\n\r\n");
  test::wait(signals_.entered.wait());
  stop_.cancel();
  EXPECT_EQ(idle.read_to_end(), "");
  settle();
  EXPECT_FALSE(TcpClient(port_));
  EXPECT_FALSE(server_.is_finished());
  signals_.proceed.set();
  EXPECT_THAT(busy.read_to_end(), EndsWith("<>"));
  finish(server_);
}

TEST_F(HttpServerTest, GoesOnAcceptingAfterRunningOutOfDescriptors) {
  // The client connects while the loop is held, so that the acceptor cannot take it before the descriptors run out.
  runtime::Flag holding;
  runtime::Flag exhausted;
  loop().post([holding, exhausted] {
    holding.set();
    runtime::wait_blocking(exhausted.wait());
  });
  test::wait(holding.wait());
  const TcpClient client(port_);
  client.send("GET / HTTP/1.0\r\n\r\n");
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit none{0, limit.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  exhausted.set();
  const bool noticed = test::eventually([&] { return log_.contains("cannot accept"); });
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(noticed);
  advance(1s);
  EXPECT_THAT(client.read_to_end(), HasSubstr("200 OK"));
}

}  // namespace
}  // namespace kelvaron::net
