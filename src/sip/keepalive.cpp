#include "sip/keepalive.h"

#include "base/log.h"
#include "base/text.h"
#include "runtime/select.h"
#include "sip/counters.h"
#include "sip/stack/message.h"
#include "sip/trunk.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::keepalive";
constexpr Duration nat_period = 25s;
constexpr Duration answer_limit = 10s;  // Five transmissions.

/// The round-trip time.
Task<Result<Duration>> ping(const Endpoint* endpoint) {
  const core::TrunkConfig& trunk = endpoint->trunk;
  CO_TRY_ASSIGN(const Uri peer, Uri::parse(fmt::format("sip:{}", base::trim(trunk.registrar))));
  CO_TRY_ASSIGN(const Uri self, Uri::make(trunk.username.empty() ? "kelvaron" : trunk.username, uri_domain(trunk)));
  CO_TRY_ASSIGN(const net::SocketAddress target, co_await resolve_signalling_target(trunk));
  Message request = make_request("OPTIONS", peer.to_string(), fmt::format("<{}>;tag={}", self, new_tag()),
                                 fmt::format("<{}>", peer), new_call_id(), 1);
  request.add("Accept", std::string(sdp_content_type));
  const Instant sent_at = runtime::now();
  auto response = co_await runtime::timeout(answer_limit, endpoint->services.stack.request(std::move(request), target));
  if (!response) co_return fail(base::Error("no response"));
  CO_TRY(std::move(*response));
  co_return runtime::now() - sent_at;
}

void record(Endpoint& endpoint, const Result<Duration>& round_trip) {
  const auto health = endpoint.health.lock();
  const Liveness before = std::exchange(health->liveness, round_trip ? Liveness::Alive : Liveness::Timeout);
  if (round_trip) {
    health->round_trip = *round_trip;
    health->last_seen = base::utc_now();
    if (before == Liveness::Timeout) LOG_INFO(log_target, "endpoint answers again", {"endpoint", endpoint.trunk.name});
  } else if (before != Liveness::Timeout) {
    ++endpoint.services.counters->options_keepalive_timeouts;
    LOG_WARN(log_target, "OPTIONS keepalive unanswered", {"endpoint", endpoint.trunk.name},
             {"error", round_trip.error()});
  }
}

Task<> ping_for_ever(Endpoint* endpoint, Duration period) {
  for (runtime::Interval interval(period);; co_await interval) record(*endpoint, co_await ping(endpoint));
}

}  // namespace

std::optional<Duration> keepalive_period(uint64_t configured_secs, bool has_public_ip) {
  if (configured_secs == 0) return has_public_ip ? std::nullopt : std::optional(nat_period);
  const Duration configured = base::saturating_seconds(configured_secs);
  return has_public_ip ? configured : std::min(configured, nat_period);
}

Task<> keep_alive(std::shared_ptr<Endpoint> endpoint, Duration period) {
  co_await runtime::select_in_order(endpoint->stop.cancelled(), ping_for_ever(endpoint.get(), period));
}

}  // namespace kelvaron::sip
