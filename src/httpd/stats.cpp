#include "base/log.h"
#include "call/endpoints.h"
#include "core/call_stats.h"
#include "httpd/handlers.h"
#include "httpd/registration_counts.h"

namespace kelvaron::httpd {
namespace {

constexpr std::string_view dashboard_page =
#include "httpd/dashboard.html.inc"
    ;

Response stats_unavailable(std::string_view what, const store::CallError& error) {
  LOG_ERROR("httpd", fmt::format("stats: échec de la lecture de {}", what), {"error", error});
  return error_response(500, fmt::format("stats unavailable: {}", what));
}

Json call_figures(const call::CallController& controller) {
  return {{"active", controller.active_calls()},
          {"concurrency_rejections", controller.concurrency_rejections()},
          {"max_concurrent", controller.config().max_concurrent_calls}};
}

Json sip_figures(const sip::SipCounters& counters) {
  return {{"allowlist_drops", counters.allowlist_drops.load()},
          {"inbound_answered", counters.inbound_answered.load()},
          {"inbound_ended", counters.inbound_ended.load()},
          {"inbound_register_rejected", counters.inbound_register_rejected.load()},
          {"inbound_rejected", counters.inbound_rejected.load()},
          {"invites_accepted", counters.invites_accepted.load()},
          {"options_keepalive_timeouts", counters.options_keepalive_timeouts.load()},
          {"outbound_answered", counters.outbound_answered.load()},
          {"outbound_ended", counters.outbound_ended.load()},
          {"outbound_invites", counters.outbound_invites.load()},
          {"register_rejected", counters.register_rejected.load()},
          {"register_success", counters.register_success.load()},
          {"register_transport_errors", counters.register_transport_errors.load()}};
}

}  // namespace

Task<OrRefusal<>> stats_handler(AppState state, Request /*request*/) {
  Json stats{{"metrics", base::to_json_value(core::CallStats::global().snapshot())}};
  for (const RegistrationCount& count : count_registrations(state.sip.endpoint_statuses())) {
    stats["registrations"][count.state] = count.endpoints;
  }

  const auto endpoints = co_await call::endpoints::list_views(state.controller->inner());
  if (!endpoints) co_return stats_unavailable("endpoints", endpoints.error());
  auto calls = co_await call::endpoints::list_active_calls(state.controller->inner());
  if (!calls) co_return stats_unavailable("active_calls", calls.error());

  stats["endpoints"] = base::to_json_value(*endpoints);
  stats["active_call_list"] = std::move(*calls);
  stats["calls"] = call_figures(*state.controller);
  stats["sip"] = sip_figures(state.sip.counters());
  co_return json_response(200, stats);
}

Task<OrRefusal<>> dashboard_handler(AppState /*state*/, Request /*request*/) {
  co_return text_response(200, std::string(dashboard_page), "text/html; charset=utf-8");
}

}  // namespace kelvaron::httpd
