#include "call/endpoints.h"

#include "base/text.h"
#include "httpd/handlers.h"

namespace kelvaron::httpd {
namespace {

namespace endpoints = call::endpoints;
using call::EndpointView;

struct DeactivateBody {
  std::optional<std::string> drain;

  static const base::JsonRecord& json_record() {
    static const base::JsonRecord record{"DeactivateBody",
                                         {base::json_member<&DeactivateBody::drain>("drain").defaulted()}};
    return record;
  }
};

OrRefusal<bool> asks_for_forced_drain(std::string_view body) {
  if (body.empty()) return false;
  const auto wish = base::read_json<DeactivateBody>(body);
  if (!wish) return refuse(400, R"(invalid deactivate body (expected {"drain":"force"}))");
  return base::equals_ignore_case(wish->drain.value_or(""), "force");
}

OrRefusal<> view_response(int status, const store::CallResult<EndpointView>& view) {
  if (!view) return fail(view.error());
  return json_response(status, *view);
}

/// The shape of GET /trunks, in which what is absent is null.
Json trunk_object(const EndpointView& view) {
  Json trunk = base::to_json_value(view);
  for (const char* name : {"last_options_rtt_ms", "last_seen", "registration_code", "registration_expires_in"}) {
    trunk.emplace(name, nullptr);
  }
  trunk.erase("host");
  trunk.erase("register");
  trunk["registrar"] = view.host;
  trunk["state"] = view.registration;
  return trunk;
}

}  // namespace

Task<OrRefusal<>> list_trunks(AppState state, Request /*request*/) {
  CO_TRY_ASSIGN(const auto views, co_await endpoints::list_views(state.controller->inner()));
  Json trunks = Json::array();
  for (const EndpointView& view : views) trunks.push_back(trunk_object(view));
  co_return json_response(200, Json{{"trunks", trunks}});
}

Task<OrRefusal<>> list_endpoints(AppState state, Request /*request*/) {
  CO_TRY_ASSIGN(const auto views, co_await endpoints::list_views(state.controller->inner()));
  co_return json_response(200, Json{{"endpoints", base::to_json_value(views)}});
}

Task<OrRefusal<>> create_endpoint(AppState state, Request request) {
  CO_TRY_ASSIGN(auto body, co_await request.read_json<store::EndpointCreate>());
  co_return view_response(201, co_await endpoints::create(state.controller->inner(), std::move(body)));
}

Task<OrRefusal<>> get_endpoint(AppState state, Request request) {
  co_return view_response(200, co_await endpoints::endpoint_view(state.controller->inner(), request.parameters[0]));
}

Task<OrRefusal<>> update_endpoint(AppState state, Request request) {
  const std::string& name = request.parameters[0];
  CO_TRY_ASSIGN(auto body, co_await request.read_json<store::EndpointUpdate>());
  co_return view_response(200, co_await endpoints::update_endpoint(state.controller->inner(), name, std::move(body)));
}

Task<OrRefusal<>> delete_endpoint(AppState state, Request request) {
  const std::string& name = request.parameters[0];
  CO_TRY(co_await endpoints::remove_endpoint(state.controller->inner(), name));
  co_return json_response(200, Json{{"name", name}, {"status", "deleted"}});
}

Task<OrRefusal<>> list_endpoint_calls(AppState state, Request request) {
  const std::string& name = request.parameters[0];
  CO_TRY_ASSIGN(const Json calls, co_await endpoints::list_calls(state.controller->inner(), name));
  co_return json_response(200, Json{{"calls", calls}, {"count", calls.size()}, {"endpoint", name}});
}

Task<OrRefusal<>> activate_endpoint(AppState state, Request request) {
  co_return view_response(200, co_await endpoints::activate(state.controller->inner(), request.parameters[0]));
}

Task<OrRefusal<>> deactivate_endpoint(AppState state, Request request) {
  CO_TRY_ASSIGN(const std::string body, co_await request.read_body());
  CO_TRY_ASSIGN(const bool force, asks_for_forced_drain(body));
  co_return view_response(
      200, co_await endpoints::deactivate_endpoint(state.controller->inner(), request.parameters[0], force));
}

}  // namespace kelvaron::httpd
