#include "httpd/layers.h"

#include "base/scope_guard.h"
#include "core/call_stats.h"
#include "httpd/response.h"
#include "net/peer_shares.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"

namespace kelvaron::httpd {
namespace {

struct Layers {
  net::HttpHandler routes;
  ServerLimits limits;
  runtime::Semaphore in_flight;
  net::PeerShares shares;
};

Task<Response> limit_time_and_size(std::shared_ptr<const Layers> layers, net::ServerRequest request) {
  if (request.content_length > layers->limits.body_limit) co_return text_response(413, "length limit exceeded");
  auto response = co_await runtime::timeout(layers->limits.request_timeout, layers->routes(std::move(request)));
  co_return response ? std::move(*response) : Response{.status = 408};
}

/// A request gets its place at once or not at all: under overload a queue would only make every answer late.
Task<Response> load_shedding_middleware(std::shared_ptr<const Layers> layers, net::ServerRequest request) {
  core::CallStats& stats = core::CallStats::global();
  const auto share = layers->shares.try_take(request.peer);
  const auto permit = share ? layers->in_flight.try_acquire() : std::nullopt;
  if (!permit) {
    stats.http_overload_rejections.add();
    co_return error_response(503, "server overloaded, retry later");
  }
  stats.http_requests_active.add();
  const base::ScopeGuard no_longer_active([&stats] { stats.http_requests_active.subtract(); });
  co_return co_await limit_time_and_size(std::move(layers), std::move(request));
}

}  // namespace

net::HttpHandler with_layers(net::HttpHandler routes, ServerLimits limits) {
  auto layers = std::make_shared<const Layers>(std::move(routes), limits, runtime::Semaphore(limits.max_in_flight),
                                               net::PeerShares(limits.max_in_flight_per_peer));
  return [layers](net::ServerRequest request) { return load_shedding_middleware(layers, std::move(request)); };
}

}  // namespace kelvaron::httpd
