#include "ai/engine/ending.h"

#include "base/log.h"
#include "runtime/spawn.h"

namespace kelvaron::ai {
namespace {

constexpr std::string_view log_target = "kelvaron_ai::backend";

constexpr Duration poll_interval = 100ms;
constexpr Duration idle_time = 400ms;
constexpr Duration grace_period = 10s;

/// False when the agent is still talking at the end of the grace period.
Task<bool> playout_falls_idle(std::optional<media::PlayoutClock> clock) {
  const auto last_playout = [&clock] { return clock ? clock->last_playout() : Instant(); };
  const Instant start = runtime::now();
  Instant last_change = start;
  for (Instant seen = last_playout();;) {
    co_await runtime::sleep_for(poll_interval);
    const Instant now = runtime::now();
    if (now - start >= grace_period) co_return false;
    if (const Instant played = last_playout(); played != seen) {
      seen = played;
      last_change = now;
    }
    if (now - last_change >= idle_time) co_return true;
  }
}

Task<> run_drain(SessionLinks links, ReleaseReason reason) {
  const bool idle = co_await playout_falls_idle(links.playout_clock);
  LOG_DEBUG(log_target,
            idle ? "playout clock idle for 400ms, drain complete" : "drain grace period of 10s reached, terminating",
            {"call_id", links.call_id}, {"reason", reason});
  links.release_reason.set(reason);
  co_await links.events.send(event::Ended{std::move(reason)});
  links.ended.set();
}

}  // namespace

void finish_session(const SessionLinks& links, const ReleaseReason& reason) {
  links.release_reason.set(reason);
  links.events.try_send(event::Ended{reason});
  links.ended.set();
}

void start_drain(SessionLinks links, ReleaseReason reason) {
  links.writer.reset();  // A drain must not keep the connection of a dropped session open.
  runtime::spawn(run_drain(std::move(links), std::move(reason)));
}

}  // namespace kelvaron::ai
