#include "call/outbound_call.h"

#include "call/live_call.h"
#include "call/log_targets.h"
#include "call/recordings.h"
#include "legs/outbound.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

using sip::LegCause;

/// What the task saw of the leg. After a failed dial, nothing.
struct AttemptSummary {
  std::optional<Instant> ringing_at;
  std::optional<Instant> answered_at;
  std::optional<std::string> answer_time;
  std::optional<HangupReason> hung_up;
  std::optional<Instant> ended_at;
  legs::CallLegOutcome outcome;
};

const char* disposition_of(LegCause cause) {
  switch (cause) {
    case LegCause::Answered:
      return Disposition::answered;
    case LegCause::Busy:
      return Disposition::busy;
    case LegCause::NoAnswer:
      return Disposition::no_answer;
    case LegCause::Rejected:
      return Disposition::rejected;
    case LegCause::Failed:
      return Disposition::failed;
  }
  std::unreachable();
}

legs::OutboundCallRequest leg_request(const ControllerConfig& config, const ClaimedCall& call) {
  const store::CallRow& row = call.row;
  store::CallRequest stored = store::parse_call_request(row.payload).value_or(store::CallRequest());
  stored.api_key = call.resources.api_key;

  legs::OutboundCallRequest request(row.trunk, row.destination);
  request.caller_id = row.caller_id;
  request.sip_call_id = row.call_id;
  if (row.recording) request.recordings_dir = config.recordings_dir;
  request.rtp_timeout = rtp_timeout_of(stored.rtp_timeout_secs, config);
  request.audio = stored.audio;
  request.ai = agent_of(stored, config);
  request.ai_backends = config.ai_backends;
  if (request.ai && stored.tools && !stored.tools->empty() && !stored.proxy_url) {
    LOG_WARN(controller_log, "inline tools without proxy_url; ignored", {"call_id", row.call_id},
             {"tools", stored.tools->size()});
  }
  return request;
}

/// The trunk was checked when the call was queued, but may have changed since.
Task<Result<legs::OutboundCallHandle, sip::SipError>> dial(sip::SipEngine sip, legs::OutboundCallRequest request) {
  using enum sip::SipError::Kind;
  const std::string name = request.trunk;
  const auto trunk = sip.endpoints().config(name);
  if (!trunk) co_return fail(sip::SipError(UnknownTrunk, name));
  if (!sip.is_endpoint_active(name)) co_return fail(sip::SipError(EndpointInactive, name));
  const auto status = sip.endpoint_status(name);
  if (!status || !status->is_ready()) co_return fail(sip::SipError(TrunkNotReady, name));
  co_return co_await legs::place_call(sip, *trunk, std::move(request));
}

void log_hangup(HangupReason reason, const std::string& call_id) {
  constexpr std::array<std::string_view, 4> messages{
      "hangup requested via API; hanging up (BYE/CANCEL)", "daemon shutting down; hanging up active call",
      "call setup deadline reached before answer; hanging up", "max call duration reached; hanging up"};
  const auto level = reason == HangupReason::SetupTimeout ? base::LogLevel::Warn : base::LogLevel::Info;
  LOG_AT(level, controller_log, messages[std::to_underlying(reason)], {"call_id", call_id});
}

Task<AttemptSummary> follow_leg(SharedController controller, legs::OutboundCallHandle leg, HangupToken hangup,
                                Instant dialled_at) {
  const ControllerConfig& config = controller->config;
  AttemptSummary summary;
  for (;;) {
    auto trigger =
        summary.answered_at
            ? hangup_trigger(hangup, controller->shutdown_signal,
                             deadline_from(*summary.answered_at, config.max_call_duration), HangupReason::MaxDuration)
            : hangup_trigger(hangup, controller->shutdown_signal, deadline_from(dialled_at, config.call_setup),
                             HangupReason::SetupTimeout);
    auto next = co_await runtime::select(leg.next_event(), runtime::when(!summary.hung_up, trigger));
    if (const auto* reason = std::get_if<HangupReason>(&next)) {
      log_hangup(*reason, leg.call_id);
      summary.hung_up = *reason;
      co_await leg.hangup();
      continue;
    }

    std::optional<legs::CallLegEvent>& event = std::get<0>(next);
    if (!event) {
      summary.outcome.cause = summary.answered_at ? LegCause::Answered : LegCause::Failed;
      break;
    }
    if (auto* outcome = std::get_if<legs::CallLegOutcome>(&*event)) {
      summary.outcome = std::move(*outcome);
      break;
    }
    if (std::holds_alternative<legs::Answered>(*event)) {
      summary.answered_at = runtime::now();
      summary.answer_time = store::now_timestamp();
      LOG_DEBUG(controller_log, "answered", {"call_id", leg.call_id});
      // The answer crossed our CANCEL. With every limit disarmed, the call would otherwise never end.
      if (summary.hung_up) co_await leg.hangup();
    } else {
      if (!summary.ringing_at) summary.ringing_at = runtime::now();
      LOG_DEBUG(controller_log, "ringing/early media", {"call_id", leg.call_id});
    }
  }
  summary.ended_at = summary.outcome.ended_at.value_or(runtime::now());
  co_return summary;
}

void summarize_attempt(FinishedCall& call, AttemptSummary summary, Instant dialled_at) {
  const LegCause cause = summary.outcome.cause;
  store::Cdr& cdr = call.cdr;
  cdr.answered = cause == LegCause::Answered;
  cdr.disposition = disposition_of(cause);
  cdr.answer_time = summary.answer_time;
  cdr.sip_code = summary.outcome.sip_code;
  if (summary.ringing_at) cdr.pdd_ms = base::whole_millis(*summary.ringing_at - dialled_at);
  if (summary.ringing_at && summary.answered_at)
    cdr.ring_secs = seconds_between(*summary.ringing_at, *summary.answered_at);
  if (summary.ended_at) cdr.duration_secs = seconds_between(dialled_at, *summary.ended_at);
  if (summary.ended_at && summary.answered_at) cdr.billsec = seconds_between(*summary.answered_at, *summary.ended_at);
  record_leg_outcome(call, std::move(summary.outcome), summary.hung_up);

  call.status = cdr.answered ? CallStatus::completed : CallStatus::failed;
  call.attempt.result = to_string(cause);
  call.attempt.duration_seconds = cdr.billsec;
  call.attempt.sip_final_code = cdr.sip_code;
}

}  // namespace

Task<> run_outbound_call(SharedController controller, ClaimedCall call) {
  const std::string call_id = call.row.call_id;
  if (call.row.recording) co_await register_call_recording(controller, call_id);
  legs::OutboundCallRequest request = leg_request(controller->config, call);
  AiLabels labels = resolve_ai_labels(controller->config, request.ai);

  const Instant dialled_at = runtime::now();
  AttemptSummary summary;
  if (auto leg = co_await dial(controller->sip, std::move(request))) {
    summary = co_await follow_leg(controller, std::move(*leg), call.hangup, dialled_at);
  } else {
    LOG_WARN(controller_log, "place_call failed", {"call_id", call_id}, {"error", leg.error()});
    summary.outcome.cause = LegCause::Failed;
  }

  FinishedCall finished = ending_at(summary.ended_at.value_or(runtime::now()), std::move(call.row),
                                    std::move(call.attempt), std::move(labels));
  summarize_attempt(finished, std::move(summary), dialled_at);
  if (!finished.cdr.answered) {
    LOG_INFO(controller_log, "attempt failed; finalizing (no retry)", {"call_id", call_id},
             {"cause", finished.attempt.result});
  }
  co_await finalize_call(controller, std::move(finished));
}

}  // namespace kelvaron::call
