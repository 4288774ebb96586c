#pragma once

#include <optional>

#include "call/call_status.h"
#include "call/controller_config.h"
#include "call/finalize.h"
#include "call/request_validation.h"
#include "legs/ai_call_context.h"
#include "legs/leg_events.h"
#include "runtime/select.h"

// What the tasks of outbound and inbound calls have in common.

namespace kelvaron::call {

/// The agent that a call request or an inbound context asks for; nothing for a call that echoes.
template <class Settings>
[[nodiscard]] std::optional<legs::AiCallContext> agent_of(const Settings& settings, const ControllerConfig& config) {
  if (!has_agent(settings)) return std::nullopt;
  legs::AiCallContext agent;
  agent.backend = settings.backend;
  agent.model = settings.model;
  agent.api_key = settings.api_key;
  agent.language = settings.language;
  agent.objectives = settings.objectives;
  agent.first_message = settings.first_message;
  agent.proxy_url = settings.proxy_url;
  if (settings.proxy_tools) agent.proxy_tools = *settings.proxy_tools;
  if (settings.builtin_tools) agent.builtin_tools = *settings.builtin_tools;
  if (settings.tools && settings.proxy_url) agent.tools = *settings.tools;
  agent.transfer = config.transfer;
  return agent;
}

/// A call's own RTP time-out, where 0 is none, or else the configured one.
[[nodiscard]] std::optional<Duration> rtp_timeout_of(std::optional<uint64_t> requested_secs,
                                                     const ControllerConfig& config);

struct AiLabels {
  std::optional<std::string> backend;
  std::optional<std::string> model;
};

/// The backend and the model that a call's record names.
[[nodiscard]] AiLabels resolve_ai_labels(const ControllerConfig& config,
                                         const std::optional<legs::AiCallContext>& agent);

/// Source: the first reason that the controller has to end a call.
inline auto hangup_trigger(const HangupToken& api, const runtime::CancellationToken& shutdown,
                           std::optional<Instant> deadline, HangupReason at_deadline) {
  return runtime::transform(runtime::select(api.cancelled(), shutdown.cancelled(), runtime::sleep_until(deadline)),
                            [at_deadline](const auto& event) {
                              return std::array{HangupReason::Api, HangupReason::Shutdown, at_deadline}[event.index()];
                            });
}

[[nodiscard]] std::optional<Instant> deadline_from(Instant start, std::optional<Duration> limit);

[[nodiscard]] inline int64_t seconds_between(Instant start, Instant end) {
  return static_cast<int64_t>(base::whole_seconds(end - start));
}

/// Enters what a leg of either direction measured. The controller's own reason to hang up outranks the leg's.
void record_leg_outcome(FinishedCall& call, legs::LegMetrics outcome, std::optional<HangupReason> hung_up);

/// A call that ends now, before its result and its measurements are entered.
[[nodiscard]] FinishedCall ending_now(store::CallRow row, store::AttemptRow attempt, AiLabels labels);
/// The same, for a call that ended at `ended_at`, on the runtime's clock.
[[nodiscard]] FinishedCall ending_at(Instant ended_at, store::CallRow row, store::AttemptRow attempt, AiLabels labels);

}  // namespace kelvaron::call
