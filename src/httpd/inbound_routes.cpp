#include "httpd/handlers.h"

namespace kelvaron::httpd {
namespace {

struct InboundRouteKey {
  std::optional<std::string> trunk;
  std::optional<std::string> did;

  static const base::JsonRecord& json_record() {
    static const base::JsonRecord record{"InboundRouteKey",
                                         {base::json_member<&InboundRouteKey::trunk>("trunk").defaulted(),
                                          base::json_member<&InboundRouteKey::did>("did").defaulted()}};
    return record;
  }
};

/// From the query if that names any of it, else from the body.
Task<OrRefusal<InboundRouteKey>> read_route_key(Request request) {
  InboundRouteKey key;
  CO_TRY_ASSIGN(key.trunk, request.query("trunk"));
  CO_TRY_ASSIGN(key.did, request.query("did"));
  CO_TRY_ASSIGN(const std::string body, co_await request.read_body());
  if (key.trunk || key.did || body.empty()) co_return key;
  if (auto from_body = base::read_json<InboundRouteKey>(body)) co_return std::move(*from_body);
  co_return refuse(400, R"(invalid body (expected {"trunk": …, "did": …}))");
}

}  // namespace

Task<OrRefusal<>> list_inbound_routes(AppState state, Request /*request*/) {
  co_return json_response(200, Json{{"inbound_routes", base::to_json_value(state.controller->list_inbound_routes())}});
}

Task<OrRefusal<>> upsert_inbound_route(AppState state, Request request) {
  CO_TRY_ASSIGN(auto upsert, co_await request.read_json<call::InboundRouteUpsert>());
  CO_TRY_ASSIGN(const auto route, co_await state.controller->upsert_inbound_route(std::move(upsert)));
  co_return json_response(route.created ? 201 : 200, route.view);
}

Task<OrRefusal<>> delete_inbound_route(AppState state, Request request) {
  CO_TRY_ASSIGN(const InboundRouteKey key, co_await read_route_key(std::move(request)));
  if (!key.trunk || !key.did) co_return refuse(400, "trunk and did are required (query or JSON body)");
  CO_TRY(co_await state.controller->delete_inbound_route(*key.trunk, *key.did));
  co_return Response{.status = 204};
}

}  // namespace kelvaron::httpd
