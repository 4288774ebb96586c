#include "httpd/layers.h"

#include "core/call_stats.h"
#include "httpd/response.h"
#include "runtime/flag.h"
#include "support/runtime_test.h"
#include "support/tcp_client.h"

namespace kelvaron::httpd {
namespace {

Task<Response> answer_when(runtime::Flag released) {
  co_await released.wait();
  co_return Response{};
}

class Layers : public test::RuntimeTest {
 protected:
  static uint64_t active() { return core::CallStats::global().http_requests_active.get(); }

  runtime::Flag released_;
  net::HttpHandler handler_ = with_layers([this](net::ServerRequest) { return answer_when(released_); }, {});
};

/// A request from one of 256 addresses, so that none of them reaches its own share.
net::ServerRequest from(int peer) {
  const uint8_t bytes[] = {10, 0, 0, static_cast<uint8_t>(peer)};
  return {.peer = net::IpAddress::from_bytes(bytes).value()};
}

TEST_F(Layers, TheExcessIsShedAndAnAbandonedRequestGivesItsPlaceBack) {
  freeze_clock();
  const uint64_t shed_before = core::CallStats::global().http_overload_rejections.get();
  std::vector<runtime::TaskHandle<Response>> admitted;
  for (int i = 0; i < 256; ++i) admitted.push_back(start(handler_(from(i))));
  settle();

  const Response shed = run(handler_({.content_length = 1 << 30}));
  EXPECT_EQ(shed.status, 503);
  EXPECT_EQ(shed.body, R"({"error":"server overloaded, retry later"})");
  EXPECT_EQ(core::CallStats::global().http_overload_rejections.get(), shed_before + 1);
  EXPECT_EQ(active(), 256);

  admitted.back().abort();
  test::wait(admitted.back().ended());
  admitted.back() = start(handler_(from(255)));
  settle();
  released_.set();
  for (const auto& request : admitted) EXPECT_EQ(finish(request).status, 200);
  EXPECT_EQ(active(), 0);
}

struct Held {
  runtime::Flag released;
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
};

Task<Response> hold_slow_ones(Held held, net::ServerRequest request) {
  if (request.target != "/slow") co_return Response{.body = "up"};
  ++*held.entered;
  co_await held.released.wait();
  co_return Response{.body = "done"};
}

TEST_F(Layers, OneAddressHoldsNoMoreThanItsShareOfThePlaces) {
  freeze_clock();
  const Held held;
  auto listener = on_loop([] { return net::TcpListener::bind({net::IpAddress::loopback(), 0}).value(); });
  const uint16_t port = listener.local_address().port;
  runtime::CancellationToken stop;
  const auto server = start(net::serve_connections(
      std::move(listener),
      with_layers(std::bind_front(hold_slow_ones, held), {.max_in_flight = 4, .max_in_flight_per_peer = 2}), stop));
  const uint64_t shed_before = core::CallStats::global().http_overload_rejections.get();
  const auto shed = [&] { return core::CallStats::global().http_overload_rejections.get() - shed_before; };

  const net::IpAddress greedy = net::IpAddress::parse("127.0.0.2").value();
  std::vector<std::unique_ptr<test::TcpClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<test::TcpClient>(port, greedy));
    slow.back()->send("GET /slow HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(test::eventually([&] { return *held.entered + shed() == 4; }));
  EXPECT_EQ(*held.entered, 2);
  EXPECT_EQ(shed(), 2) << "a request over its address's share is counted as shed";

  const test::TcpClient probe(port, net::IpAddress::parse("127.0.0.3").value());
  probe.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(probe.read_to_end(), testing::AllOf(testing::StartsWith("HTTP/1.1 200"), testing::EndsWith("up")));

  held.released.set();
  std::map<std::string, int> answers;
  for (const auto& client : slow) ++answers[client->read_until("\r\n\r\n").substr(0, 12)];
  EXPECT_EQ(answers, (std::map<std::string, int>{{"HTTP/1.1 200", 2}, {"HTTP/1.1 503", 2}}));
  stop.cancel();
  finish(server);
}

TEST_F(Layers, ARequestGetsThirtySeconds) {
  freeze_clock();
  const auto slow = start(handler_({}));
  advance(29s);
  EXPECT_FALSE(slow.is_finished());
  advance(1s);
  EXPECT_EQ(finish(slow).status, 408);
  EXPECT_EQ(active(), 0);
}

TEST(ApiError, StorageDetailsStayInside) {
  const Response response = api_error_response(store::CallError::storage("/var/lib/kelvaron.db: disk I/O error"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"internal storage error"})");
}

}  // namespace
}  // namespace kelvaron::httpd
