#include "call/route_table.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "call/log_targets.h"

namespace kelvaron::call {
namespace {

using store::CallError;
using store::CallResult;

Result<InboundRoute> make_route(const core::InboundRouteConfig& settings, RouteSource source) {
  TRY_ASSIGN(core::DidPattern pattern, core::DidPattern::parse(settings.did));
  return InboundRoute{settings, std::move(pattern), source};
}

Result<InboundRoute> stored_route(const store::InboundRouteRow& row) {
  if (row.handler_type != "webhook")
    return fail(base::Error(fmt::format("unsupported handler type '{}'", row.handler_type)));
  return make_route({row.trunk, row.did, core::WebhookHandler{row.handler_url}}, RouteSource::Api);
}

auto find_route(std::vector<InboundRoute>& routes, const std::string& trunk, const std::string& did_key) {
  return std::ranges::find_if(
      routes, [&](const InboundRoute& route) { return route.trunk == trunk && route.did_key() == did_key; });
}

CallResult<> check_no_rival(const std::vector<InboundRoute>& routes, std::string_view kind, const InboundRoute& route) {
  for (const InboundRoute& other : routes) {
    if (other.pattern == route.pattern && other.trunk != route.trunk) {
      return fail(CallError::conflict(
          fmt::format("did pattern '{}' already routed by {} route (trunk '{}')", route.did, kind, other.trunk)));
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<RouteTable> RouteTable::load(const std::vector<core::InboundRouteConfig>& configured,
                                             const std::vector<store::InboundRouteRow>& stored) {
  auto table = std::make_shared<RouteTable>();
  for (const core::InboundRouteConfig& settings : configured) {
    if (auto route = make_route(settings, RouteSource::Config)) {
      table->config_routes_.push_back(std::move(*route));
    } else {
      LOG_WARN(routes_log, "config inbound route ignored", {"did", settings.did}, {"error", route.error()});
    }
  }
  for (const store::InboundRouteRow& row : stored) {
    if (auto route = stored_route(row)) {
      table->api_routes_.push_back(std::move(*route));
    } else {
      LOG_WARN(routes_log, "persisted inbound route ignored", {"trunk", row.trunk}, {"did", row.did},
               {"error", route.error()});
    }
  }
  table->rebuild_index();
  return table;
}

std::optional<core::InboundRouteConfig> RouteTable::lookup(std::string_view did) const {
  const std::string digits = core::normalize_did(did);
  const std::shared_lock lock(mutex_);
  const InboundRoute* best = nullptr;
  std::optional<core::DidRank> best_rank;
  for (const InboundRoute* route : index_) {
    if (const auto rank = route->pattern.matches(digits); rank > best_rank) {
      best = route;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return static_cast<const core::InboundRouteConfig&>(*best);
}

size_t RouteTable::len() const {
  const std::shared_lock lock(mutex_);
  return index_.size();
}

std::vector<InboundRouteView> RouteTable::list() const {
  const std::shared_lock lock(mutex_);
  std::vector<InboundRouteView> views;
  views.reserve(api_routes_.size() + config_routes_.size());
  for (const InboundRoute& route : api_routes_) views.push_back(route.view(false));
  for (const InboundRoute& route : config_routes_) {
    views.push_back(route.view(std::ranges::count(api_routes_, route.pattern, &InboundRoute::pattern) > 0));
  }
  return views;
}

CallResult<std::optional<InboundRoute>> RouteTable::upsert_api_route(const InboundRoute& route) {
  const std::unique_lock lock(mutex_);
  TRY(check_no_rival(api_routes_, "API", route));
  TRY(check_no_rival(config_routes_, "config", route));
  std::optional<InboundRoute> previous;
  if (const auto existing = find_route(api_routes_, route.trunk, route.did_key()); existing != api_routes_.end()) {
    previous = std::exchange(*existing, route);
  } else {
    api_routes_.push_back(route);
  }
  rebuild_index();
  return previous;
}

void RouteTable::restore_api_route(const std::string& trunk, const std::string& did_key,
                                   std::optional<InboundRoute> previous) {
  const std::unique_lock lock(mutex_);
  auto place = find_route(api_routes_, trunk, did_key);
  if (place != api_routes_.end()) place = api_routes_.erase(place);
  if (previous) api_routes_.insert(place, std::move(*previous));
  rebuild_index();
}

CallResult<InboundRoute> RouteTable::delete_api_route(const std::string& trunk, const std::string& did_key) {
  const std::unique_lock lock(mutex_);
  if (const auto existing = find_route(api_routes_, trunk, did_key); existing != api_routes_.end()) {
    InboundRoute removed = std::move(*existing);
    api_routes_.erase(existing);
    rebuild_index();
    return removed;
  }
  const std::string name = fmt::format("inbound route (trunk '{}', did '{}')", trunk, did_key);
  if (find_route(config_routes_, trunk, did_key) == config_routes_.end()) return fail(CallError::not_found(name));
  return fail(CallError::conflict(name + " is defined in config (TOML) and cannot be deleted via API"));
}

void RouteTable::push_api_route(InboundRoute route) {
  const std::unique_lock lock(mutex_);
  api_routes_.push_back(std::move(route));
  rebuild_index();
}

void RouteTable::rebuild_index() {
  index_.clear();
  for (const InboundRoute& route : api_routes_) index_.push_back(&route);
  for (const InboundRoute& route : config_routes_) {
    const auto winner = std::ranges::find(index_, route.pattern, &InboundRoute::pattern);
    if (winner == index_.end()) {
      index_.push_back(&route);
    } else if ((*winner)->trunk != route.trunk) {
      LOG_WARN(routes_log, "config inbound route conflicts with an API route (API route wins)", {"did", route.did},
               {"config_trunk", route.trunk}, {"api_trunk", (*winner)->trunk});
    } else {
      LOG_DEBUG(routes_log, "config inbound route shadowed by API route", {"trunk", route.trunk}, {"did", route.did});
    }
  }
}

}  // namespace kelvaron::call
