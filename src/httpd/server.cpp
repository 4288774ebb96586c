#include "httpd/server.h"

#include "base/log.h"
#include "httpd/router.h"

namespace kelvaron::httpd {

Task<Result<>> serve(std::string host, uint16_t port, AppState state, runtime::CancellationToken shutdown) {
  const auto address = net::SocketAddress::parse(fmt::format("{}:{}", host, port));
  if (!address) co_return fail(base::Error("invalid socket address syntax"));
  LOG_INFO("kelvaron_httpd::server", fmt::format("HTTP server listening on {}", *address));
  CO_TRY_ASSIGN(net::TcpListener listener, net::TcpListener::bind(*address));
  co_await net::serve_connections(std::move(listener), build_router(std::move(state), {}), std::move(shutdown));
  co_return {};
}

}  // namespace kelvaron::httpd
