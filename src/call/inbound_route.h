#pragma once

#include <string>

#include "base/json_record.h"
#include "core/config.h"
#include "core/did_pattern.h"
#include "core/payload_limits.h"
#include "store/call_error.h"

namespace kelvaron::call {

/// In JSON, tagged by its member `type`, of which "webhook" is the only one.
struct InboundRouteHandlerSpec {
  std::string url;
};

/// The body of PUT /inbound_routes.
struct InboundRouteUpsert {
  std::string trunk;
  std::string did;
  InboundRouteHandlerSpec handler;

  static const base::JsonRecord& json_record();
};

/// A route as the API shows it: without the parts of its URLs that may hold a secret.
struct InboundRouteView {
  std::string trunk;
  std::string did;
  std::string source;
  std::optional<bool> shadowed;  ///< True or absent.
  Json handler;

  static const base::JsonRecord& json_record();
};

enum class RouteSource { Config, Api };

struct InboundRoute : core::InboundRouteConfig {
  /// Its texts are held to `limits`.
  static store::CallResult<InboundRoute> from_upsert(const InboundRouteUpsert& upsert,
                                                     const core::PayloadLimits& limits);

  /// The same for every way of writing the pattern.
  [[nodiscard]] std::string did_key() const { return pattern.to_string(); }
  [[nodiscard]] InboundRouteView view(bool shadowed) const;

  core::DidPattern pattern;
  RouteSource source;
};

/// The URL with "…" for its query and its user information.
[[nodiscard]] std::string redact_url_query(std::string_view url);

}  // namespace kelvaron::call

template <>
struct kelvaron::base::JsonCodec<kelvaron::call::InboundRouteHandlerSpec> {
  static JsonResult<> read(JsonReader& reader, call::InboundRouteHandlerSpec& handler);
  static void write(std::string& out, const call::InboundRouteHandlerSpec& handler);
};
