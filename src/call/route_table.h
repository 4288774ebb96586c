#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "call/inbound_route.h"
#include "store/rows.h"

namespace kelvaron::call {

/// Decides which handler answers a dialled number. A route made through the API wins over one of the configuration
/// file with the same pattern. The table is memory only: whoever changes it writes the database, and undoes the change
/// if that fails. Thread-safe.
class RouteTable {
 public:
  /// An entry that cannot be used is logged and left out.
  static std::shared_ptr<RouteTable> load(const std::vector<core::InboundRouteConfig>& configured,
                                          const std::vector<store::InboundRouteRow>& stored);

  /// The route that fits the number best, whatever trunk the call came in on.
  [[nodiscard]] std::optional<core::InboundRouteConfig> lookup(std::string_view did) const;

  /// The routes that take part in routing.
  [[nodiscard]] size_t len() const;
  [[nodiscard]] std::vector<InboundRouteView> list() const;

  /// Returns the route that it replaced; nothing when it created one.
  store::CallResult<std::optional<InboundRoute>> upsert_api_route(const InboundRoute& route);
  /// Undoes an upsert.
  void restore_api_route(const std::string& trunk, const std::string& did_key, std::optional<InboundRoute> previous);

  store::CallResult<InboundRoute> delete_api_route(const std::string& trunk, const std::string& did_key);
  /// Undoes a delete.
  void push_api_route(InboundRoute route);

 private:
  void rebuild_index();

  mutable std::shared_mutex mutex_;
  std::vector<InboundRoute> config_routes_;
  std::vector<InboundRoute> api_routes_;
  std::vector<const InboundRoute*> index_;  // The API routes, then the configured ones that nothing shadows.
};

}  // namespace kelvaron::call
