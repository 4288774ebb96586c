#include "httpd/layers.h"

#include "core/call_stats.h"
#include "httpd/response.h"
#include "runtime/flag.h"
#include "support/runtime_test.h"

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

TEST_F(Layers, TheExcessIsShedAndAnAbandonedRequestGivesItsPlaceBack) {
  freeze_clock();
  const uint64_t shed_before = core::CallStats::global().http_overload_rejections.get();
  std::vector<runtime::TaskHandle<Response>> admitted;
  for (int i = 0; i < 256; ++i) admitted.push_back(start(handler_({})));
  settle();

  const Response shed = run(handler_({.content_length = 1 << 30}));
  EXPECT_EQ(shed.status, 503);
  EXPECT_EQ(shed.body, R"({"error":"server overloaded, retry later"})");
  EXPECT_EQ(core::CallStats::global().http_overload_rejections.get(), shed_before + 1);
  EXPECT_EQ(active(), 256);

  admitted.back().abort();
  test::wait(admitted.back().ended());
  admitted.back() = start(handler_({}));
  settle();
  released_.set();
  for (const auto& request : admitted) EXPECT_EQ(finish(request).status, 200);
  EXPECT_EQ(active(), 0);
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
