#include "store/rows.h"

#include "base/time.h"

namespace kelvaron::store {
namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

Json text_member(const Json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? *member : Json();
}

Json seconds_since(const std::optional<std::string>& timestamp) {
  const auto start = base::parse_utc(timestamp.value_or(""));
  return start ? Json(std::max(base::utc_now() - *start, 0s).count()) : Json();
}

}  // namespace

Json active_call_view(const CallRow& call, const std::optional<std::string>& answered_at) {
  const Json payload = base::parse_json(call.payload).value_or(Json());
  return {
      {"call_id", call.call_id},
      {"direction", call.direction},
      {"endpoint", call.trunk},
      {"caller", text_or_null(call.caller_id)},
      {"destination", call.destination},
      {"started_at", call.created_at},
      {"answered_at", text_or_null(answered_at)},
      {"duration_seconds", seconds_since(answered_at)},
      {"backend", text_member(payload, "backend")},
      {"model", text_member(payload, "model")},
  };
}

}  // namespace kelvaron::store
