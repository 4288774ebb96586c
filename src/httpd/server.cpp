#include "httpd/server.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/log.h"
#include "core/call_stats.h"
#include "httpd/router.h"

namespace kelvaron::httpd {
namespace {

constexpr size_t most_connections = 1024;

/// A quarter of the descriptors at most, so that however many idle sockets a client opens, the journals, the
/// database, RTP and SIP keep the rest. The same 256 as the requests in progress under the usual limit of 1024.
/// One address may hold a quarter of that, so that one client alone never fills them. When several together do, a new
/// connection from an address under its fair share is let in by closing the idlest of the address that holds the most,
/// so that a probe of /health or an operator still gets in unless every slot is serving a request.
net::ConnectionLimits connection_limits() {
  rlimit limit{};
  const size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const size_t max_open = std::clamp<size_t>(descriptors / 4, 1, most_connections);
  return {.max_open = max_open,
          .max_per_peer = std::max<size_t>(max_open / 4, 1),
          .refused = [] { core::CallStats::global().http_connections_refused.add(); },
          .evicted = [] { core::CallStats::global().http_connections_evicted.add(); }};
}

}  // namespace

Task<Result<>> serve(std::string host, uint16_t port, AppState state, runtime::CancellationToken shutdown) {
  const auto address = net::SocketAddress::parse(fmt::format("{}:{}", host, port));
  if (!address) co_return fail(base::Error("invalid socket address syntax"));
  LOG_INFO("kelvaron_httpd::server", fmt::format("HTTP server listening on {}", *address));
  CO_TRY_ASSIGN(net::TcpListener listener, net::TcpListener::bind(*address));
  co_await net::serve_connections(std::move(listener), build_router(std::move(state), {}), std::move(shutdown),
                                  connection_limits());
  co_return {};
}

}  // namespace kelvaron::httpd
