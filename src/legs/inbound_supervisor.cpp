#include "legs/inbound_supervisor.h"

#include "legs/log_targets.h"
#include "legs/transfer.h"

namespace kelvaron::legs {
namespace {

/// The agent stores its reason, then stops the pump, then sets its flag. So whichever of the last two is seen first,
/// the reason decides.
Task<std::string_view> end_after_agent(AnsweredLeg* leg, bool pump_ended_first) {
  const std::string& call_id = leg->call_id;
  const auto reason = leg->media.release_reason();
  if (reason && reason->kind == ai::ReleaseReason::Kind::Transferred) {
    co_return co_await transfer_inbound_call(leg, reason->destination);
  }
  if (!pump_ended_first) {
    LOG_INFO(inbound_log, "AI session ended, hanging up (BYE)", {"call_id", call_id},
             {"reason", base::debug_text(reason)});
    co_await leg->hang_up("hangup after AI end failed");
    co_return released_by_label(reason);
  }

  const bool agent_ended = reason || (leg->media.ai_ended && leg->media.ai_ended->is_set());
  if (agent_ended) {
    LOG_INFO(inbound_log, "AI session ended (media pump completed), hanging up (BYE)", {"call_id", call_id});
  } else {
    LOG_WARN(inbound_log, "media pump ended unexpectedly, hanging up (BYE)", {"call_id", call_id});
  }
  co_await leg->hang_up("hangup after pump end failed");
  co_return agent_ended ? released_by_label(reason) : ReleasedBy::caller;
}

/// Returns with the call ended, and with its released-by label.
Task<std::string_view> wait_for_end(AnsweredLeg* leg) {
  const std::string& call_id = leg->call_id;
  const ConnectedLegMedia& media = leg->media;
  const auto first = co_await runtime::select(
      wait_signal<MediaDead>(media.media_dead), wait_signal<AiEnded>(media.ai_ended), media.task.ended(),
      wait_signal<SessionExpired>(leg->session_expired), leg->dialog.over().cancelled());

  if (std::holds_alternative<runtime::Cancelled>(first)) {
    LOG_INFO(inbound_log, "remote hung up (BYE/CANCEL), tearing down", {"call_id", call_id});
    co_return ReleasedBy::caller;
  }
  if (std::holds_alternative<MediaDead>(first)) {
    LOG_WARN(inbound_log, "RTP timeout on answered inbound call, hanging up (BYE)", {"call_id", call_id});
    co_await leg->hang_up("hangup after RTP timeout failed");
    co_return ReleasedBy::watchdog_rtp;
  }
  if (std::holds_alternative<SessionExpired>(first)) {
    LOG_WARN(inbound_log, "session timer expired (no refresh), hanging up (BYE)", {"call_id", call_id});
    co_await leg->hang_up("hangup after session-timer expiry failed");
    co_return ReleasedBy::session_timer;
  }
  co_return co_await end_after_agent(leg, std::holds_alternative<runtime::TaskEnded>(first));
}

Task<> supervise_inbound_call(InboundLegParams params, runtime::Sender<InboundLegEvent> events) {
  AnsweredLeg& leg = params.leg;
  ++leg.engine.counters().inbound_answered;
  co_await events.send(leg.media.endpoints);

  const std::string_view released_by = co_await wait_for_end(&leg);
  const Instant ended_at = runtime::now();
  co_await leg.media.stop();
  ++leg.engine.counters().inbound_ended;

  InboundCallOutcome outcome{collect_leg_metrics(leg.media, released_by)};
  outcome.ended_at = ended_at;
  LOG_INFO(inbound_log, "inbound call ended", {"call_id", leg.call_id}, {"released_by", released_by},
           {"rtp_in", outcome.rtp_in}, {"rtp_out", outcome.rtp_out}, {"ttft_ms", base::debug_text(outcome.ttft_ms)},
           {"transcript", outcome.transcript.has_value()}, {"tool_results", outcome.tool_results.has_value()});
  co_await events.send(std::move(outcome));
}

}  // namespace

InboundCallHandle spawn_inbound_call(InboundLegParams params) {
  auto [report, events] = runtime::channel<InboundLegEvent>(leg_event_capacity);
  InboundCallHandle handle(params.leg.call_id, params.leg.dialog, std::move(events), inbound_log,
                           "inbound hangup (BYE) failed");
  runtime::spawn(supervise_inbound_call(std::move(params), std::move(report)));
  return handle;
}

}  // namespace kelvaron::legs
