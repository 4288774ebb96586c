#include "kelvarond/http_task.h"

#include "base/log.h"
#include "httpd/server.h"
#include "runtime/select.h"

namespace kelvaron::kelvarond {

void start_http_server(Daemon& daemon) {
  const core::DaemonConfig& config = daemon.config.daemon;
  httpd::AppState state{.controller = daemon.controller, .sip = *daemon.sip, .auth = httpd::ApiAuth::from_env()};
  daemon.http_server =
      runtime::spawn(httpd::serve(config.http_host, config.http_port, std::move(state), daemon.shutdown));
}

Task<Result<>> wait_for_shutdown(Daemon* daemon) {
  // The server watches the token too, so when both are ready the token came first.
  const auto event = co_await runtime::select_in_order(daemon->shutdown.cancelled(), daemon->http_server.join());
  if (event.index() == 0) co_return {};

  daemon->http_server = {};
  daemon->shutdown.cancel();
  const auto& joined = std::get<1>(event);
  if (!joined) co_return fail(base::Error(fmt::format("HTTP serve task panicked: {}", joined.error())));
  CO_TRY(base::with_context("HTTP server failed", *joined));
  LOG_WARN(log_target, "HTTP server stopped before any shutdown signal");
  co_return {};
}

Task<> stop_http_server(Daemon* daemon, Duration budget) {
  daemon->shutdown.cancel();
  if (!daemon->http_server) co_return;
  const auto joined = co_await runtime::timeout(budget, daemon->http_server.join());
  if (!joined) {
    LOG_WARN(log_target, "HTTP shutdown budget elapsed; aborting server task (slow handlers dropped)");
    daemon->http_server.abort();
  } else if (!*joined) {
    LOG_WARN(log_target, "HTTP serve task join error during shutdown", {"error", joined->error()});
  } else if (const Result<>& served = **joined; !served) {
    LOG_WARN(log_target, "HTTP server returned an error during shutdown", {"error", served.error()});
  }
}

}  // namespace kelvaron::kelvarond
