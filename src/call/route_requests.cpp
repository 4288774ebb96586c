// What API clients ask of inbound routes. The table changes first and the database second.

#include "base/text.h"
#include "call/controller.h"
#include "call/log_targets.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

Task<CallResult<RouteUpserted>> upsert_route(SharedController controller, InboundRouteUpsert upsert) {
  RouteTable& routes = *controller->config.routes;
  CO_TRY_ASSIGN(const InboundRoute route, InboundRoute::from_upsert(upsert, controller->config.payload_limits));
  CO_TRY_ASSIGN(const auto previous, routes.upsert_api_route(route));

  const std::string now = store::now_timestamp();
  const auto stored =
      co_await controller->db.upsert_inbound_route({.trunk = route.trunk,
                                                    .did_key = route.did_key(),
                                                    .did = route.did,
                                                    .handler_type = "webhook",
                                                    .handler_url = std::get<core::WebhookHandler>(route.handler).url,
                                                    .created_at = now,
                                                    .updated_at = now});
  if (!stored) {
    routes.restore_api_route(route.trunk, route.did_key(), previous);
    co_return fail(stored.error());
  }
  LOG_INFO(routes_log, "inbound route upserted via API", {"trunk", route.trunk}, {"did", route.did},
           {"created", !previous});
  co_return RouteUpserted{.created = !previous, .view = route.view(false)};
}

Task<CallResult<>> delete_route(SharedController controller, std::string trunk, std::string did) {
  RouteTable& routes = *controller->config.routes;
  const auto pattern = core::DidPattern::parse(did);
  if (!pattern) co_return fail(CallError::validation(pattern.error().to_string()));
  const std::string did_key = pattern->to_string();
  CO_TRY_ASSIGN(InboundRoute removed, routes.delete_api_route(trunk, did_key));

  if (const auto deleted = co_await controller->db.delete_inbound_route(trunk, did_key); !deleted) {
    routes.push_api_route(std::move(removed));
    co_return fail(deleted.error());
  }
  LOG_INFO(routes_log, "inbound route deleted via API", {"trunk", trunk}, {"did", did_key});
  co_return {};
}

}  // namespace

Task<CallResult<RouteUpserted>> CallController::upsert_inbound_route(InboundRouteUpsert upsert) const {
  return change_exclusively(inner_->route_mutation_lock, upsert_route(inner_, std::move(upsert)));
}

Task<CallResult<>> CallController::delete_inbound_route(std::string trunk, std::string did) const {
  return change_exclusively(inner_->route_mutation_lock,
                            delete_route(inner_, std::string(base::trim(trunk)), std::move(did)));
}

}  // namespace kelvaron::call
