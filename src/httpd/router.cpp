#include "httpd/router.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "httpd/handlers.h"

namespace kelvaron::httpd {
namespace {

enum class Access { Public, ApiKey };

struct Route {
  std::string_view path;  ///< A name in braces stands for one segment.
  Access access;
  std::vector<std::pair<std::string_view, Handler*>> methods;
};

const std::vector<Route>& routes() {
  using enum Access;
  static const std::vector<Route> table{
      {"/health", Public, {{"GET", health_handler}}},
      {"/ready", Public, {{"GET", ready_handler}}},
      {"/metrics", Public, {{"GET", metrics_handler}}},
      {"/stats", Public, {{"GET", stats_handler}}},
      {"/dashboard", Public, {{"GET", dashboard_handler}}},
      {"/recordings/{call_id}/{file}", Public, {{"GET", download_recording}}},
      {"/calls", ApiKey, {{"GET", list_calls}, {"POST", create_call}}},
      {"/calls/{id}", ApiKey, {{"GET", get_call}, {"DELETE", hangup_call}}},
      {"/trunks", ApiKey, {{"GET", list_trunks}}},
      {"/endpoints", ApiKey, {{"GET", list_endpoints}, {"POST", create_endpoint}}},
      {"/endpoints/{name}", ApiKey, {{"GET", get_endpoint}, {"PUT", update_endpoint}, {"DELETE", delete_endpoint}}},
      {"/endpoints/{name}/calls", ApiKey, {{"GET", list_endpoint_calls}}},
      {"/endpoints/{name}/activate", ApiKey, {{"POST", activate_endpoint}}},
      {"/endpoints/{name}/deactivate", ApiKey, {{"POST", deactivate_endpoint}}},
      {"/inbound_routes",
       ApiKey,
       {{"GET", list_inbound_routes}, {"PUT", upsert_inbound_route}, {"DELETE", delete_inbound_route}}},
  };
  return table;
}

using Segments = std::vector<std::string_view>;

/// Of a target in the usual form, or in the absolute one that a proxy may send (RFC 9112 §3.2.2).
Segments path_segments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (const size_t scheme_end = path.find("://"); !path.starts_with('/') && scheme_end != std::string_view::npos) {
    path.remove_prefix(std::min(path.find('/', scheme_end + 3), path.size()));
  }
  return base::split(path, '/');
}

bool is_parameter(std::string_view segment) {
  return segment.starts_with('{');
}

const Route* find_route(const Segments& path) {
  if (path.back().empty()) return nullptr;
  const auto fits = [](std::string_view wanted, std::string_view given) {
    return is_parameter(wanted) || wanted == given;
  };
  for (const Route& route : routes()) {
    if (std::ranges::equal(base::split(route.path, '/'), path, fits)) return &route;
  }
  return nullptr;
}

OrRefusal<Handler*> find_handler(const Route& route, std::string_view method) {
  std::vector<std::string_view> allowed;
  for (const auto& [name, handler] : route.methods) {
    if (name == (method == "HEAD" ? "GET" : method)) return handler;
    allowed.push_back(name == "GET" ? "GET, HEAD" : name);
  }
  return fail(Response{.status = 405, .headers = {{"Allow", fmt::to_string(fmt::join(allowed, ", "))}}});
}

OrRefusal<std::vector<std::string>> path_parameters(const Route& route, const Segments& path) {
  const Segments pattern = base::split(route.path, '/');
  std::vector<std::string> values;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (!is_parameter(pattern[i])) continue;
    if (!base::is_valid_utf8(values.emplace_back(base::percent_decode(path[i])))) {
      const std::string_view name = pattern[i].substr(1, pattern[i].size() - 2);
      return fail(text_response(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
    }
  }
  return values;
}

/// The key is checked first, so that a stranger learns nothing of a route and has none of its body read.
Task<OrRefusal<>> dispatch(AppState state, Request request) {
  const Segments path = path_segments(request.http.target);
  const Route* const route = find_route(path);
  if (route == nullptr) co_return Response{.status = 404};
  if (route->access == Access::ApiKey) CO_TRY(auth_middleware(state.auth, request.http.headers));
  CO_TRY_ASSIGN(Handler* const handler, find_handler(*route, request.http.method));
  CO_TRY_ASSIGN(request.parameters, path_parameters(*route, path));
  co_return co_await handler(std::move(state), std::move(request));
}

Task<Response> answer(AppState state, Request request) {
  auto outcome = co_await dispatch(std::move(state), std::move(request));
  co_return std::move(outcome ? *outcome : outcome.error().response);
}

}  // namespace

net::HttpHandler build_router(AppState state, ServerLimits limits) {
  return with_layers(
      [state = std::move(state), limits](net::ServerRequest http) {
        return answer(state, {.http = std::move(http), .body_limit = limits.body_limit});
      },
      limits);
}

}  // namespace kelvaron::httpd
