#include "call/live_call.h"

#include <algorithm>

#include "base/text.h"
#include "runtime/clock.h"
#include "store/timestamp.h"

namespace kelvaron::call {

std::optional<Duration> rtp_timeout_of(std::optional<uint64_t> requested_secs, const ControllerConfig& config) {
  return requested_secs ? base::seconds_unless_zero(*requested_secs) : config.rtp_timeout;
}

AiLabels resolve_ai_labels(const ControllerConfig& config, const std::optional<legs::AiCallContext>& agent) {
  if (!agent) return {};
  const auto named = base::non_blank(agent->backend);
  AiLabels labels{named ? base::to_lower(*named) : config.default_backend, agent->model};
  // A blank model is not the one that runs: the backend falls back to its default.
  if (!base::non_blank(labels.model) && labels.backend && config.default_models.contains(*labels.backend)) {
    labels.model = config.default_models.at(*labels.backend);
  }
  return labels;
}

std::optional<Instant> deadline_from(Instant start, std::optional<Duration> limit) {
  if (!limit) return std::nullopt;
  return base::saturating_add(start, *limit);
}

void record_leg_outcome(FinishedCall& call, legs::LegMetrics outcome, std::optional<HangupReason> hung_up) {
  call.cdr.released_by = hung_up ? std::optional<std::string>(to_string(*hung_up)) : outcome.released_by;
  call.cdr.codec = outcome.codec;
  call.cdr.rtp_in_packets = static_cast<int64_t>(outcome.rtp_in);
  call.cdr.rtp_out_packets = static_cast<int64_t>(outcome.rtp_out);
  call.cdr.ttft_ms = outcome.ttft_ms;
  call.conversation = {std::move(outcome.transcript), std::move(outcome.tool_results)};
}

FinishedCall ending_now(store::CallRow row, store::AttemptRow attempt, AiLabels labels) {
  return ending_at(runtime::now(), std::move(row), std::move(attempt), std::move(labels));
}

FinishedCall ending_at(Instant ended_at, store::CallRow row, store::AttemptRow attempt, AiLabels labels) {
  store::Cdr cdr = cdr_of_call(row);
  cdr.setup_time = attempt.started_at;
  cdr.end_time = store::timestamp_before(std::max(runtime::now() - ended_at, Duration::zero()));
  cdr.backend = std::move(labels.backend);
  cdr.model = std::move(labels.model);
  attempt.ended_at = cdr.end_time;
  return {.row = std::move(row), .cdr = std::move(cdr), .attempt = std::move(attempt)};
}

}  // namespace kelvaron::call
