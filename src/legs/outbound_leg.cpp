#include "legs/outbound_leg.h"

#include "legs/log_targets.h"
#include "legs/transfer.h"
#include "sip/event_bus.h"

namespace kelvaron::legs {
namespace {

using sip::DialogState;
using sip::LegCause;

constexpr uint16_t session_progress = 183;

/// A state that neither answers nor ends the call.
Task<> report_progress(const OutboundLegParams* params, DialogState state) {
  const std::string& call_id = params->call_id;
  if (state.kind == DialogState::Kind::Trying) {
    LOG_DEBUG(outbound_log, "outbound 100 Trying", {"call_id", call_id});
  } else if (state.kind == DialogState::Kind::Early && state.status == session_progress) {
    LOG_DEBUG(outbound_log, "outbound 183 Session Progress (early media deferred)", {"call_id", call_id});
    co_await params->events.send(EarlyMedia{});
  } else if (state.kind == DialogState::Kind::Early) {
    LOG_DEBUG(outbound_log, "outbound ringing", {"call_id", call_id}, {"code", state.status});
    co_await params->events.send(Ringing{});
  } else if (state.kind != DialogState::Kind::Notify) {
    LOG_DEBUG(outbound_log, "outbound dialog state (ignored)", {"call_id", call_id}, {"state", state});
  }
}

void warn_of_lost_dialog(const std::string& call_id) {
  LOG_WARN(outbound_log, "outbound dialog state channel closed without Terminated", {"call_id", call_id});
}

/// The Confirmed state, or the end record of a call that got none.
Task<Result<DialogState, CallLegOutcome>> wait_for_answer(OutboundLegParams* params) {
  while (auto state = co_await params->invite.states.recv()) {
    if (state->kind == DialogState::Kind::Confirmed) co_return std::move(*state);
    if (state->kind == DialogState::Kind::Terminated) co_return fail(classify_dialog_end(state->termination));
    co_await report_progress(params, std::move(*state));
  }
  warn_of_lost_dialog(params->call_id);
  co_return fail(CallLegOutcome{{}, LegCause::Failed});
}

Task<std::optional<ConnectedLegMedia>> connect_answer(OutboundLegParams* params, DialogState answer) {
  const std::string& call_id = params->call_id;
  const sip::SdpResult<sip::RemoteSdp>& remote = answer.answer;
  if (!remote) {
    LOG_WARN(outbound_log, "200 OK with unparseable answer SDP, hanging up", {"call_id", call_id},
             {"error", remote.error()});
    co_return std::nullopt;
  }
  auto media = co_await connect_leg_media(
      params->engine, call_id, &params->port,
      {.sdp = *remote, .sip_ip = answer.source.ip, .hold = params->invite.dialog.peer_hold()}, params->media_settings,
      std::move(params->media_mode));
  if (media) co_return std::move(*media);
  LOG_WARN(outbound_log, "media setup failed after 200 OK, hanging up", {"call_id", call_id}, {"error", media.error()});
  co_return std::nullopt;
}

Task<> report_answer(const OutboundLegParams* params, Answered answer) {
  ++params->engine.counters().outbound_answered;
  LOG_INFO(outbound_log, "outbound call answered (200 OK)", {"call_id", params->call_id},
           {"codec", log_name(answer.codec)}, {"remote_rtp", answer.remote_rtp},
           {"local_rtp_port", answer.local_rtp_port});
  co_await params->events.send(answer);
  params->engine.events().publish(sip::OutboundAnswered{params->call_id});
}

/// Hangs up or transfers, and gives the released-by label.
Task<std::string_view> handle_ai_end(const OutboundLegParams* params, AnsweredLeg* leg) {
  const auto reason = leg->media.release_reason();
  if (reason && reason->kind == ai::ReleaseReason::Kind::Transferred) {
    co_return co_await transfer_outbound_call(leg, reason->destination, params->trunk, params->media_settings);
  }
  if (reason) LOG_INFO(outbound_log, "AI session ended, hanging up (BYE)", {"call_id", leg->call_id}, {"r", *reason});
  co_await leg->hang_up("hangup after AI end failed");
  co_return reason ? released_by_label(reason) : ReleasedBy::callee;
}

/// Returns with the call ended, and with its released-by label.
Task<std::string_view> supervise(const OutboundLegParams* params, AnsweredLeg* leg) {
  const ConnectedLegMedia& media = leg->media;
  for (;;) {
    auto next = co_await runtime::select(leg->states.recv(), wait_signal<MediaDead>(media.media_dead),
                                         wait_signal<AiEnded>(media.ai_ended), media.task.ended(),
                                         leg->dialog.over().cancelled());
    if (std::holds_alternative<runtime::Cancelled>(next)) co_return ReleasedBy::callee;
    if (auto* state = std::get_if<0>(&next)) {
      if (!*state) warn_of_lost_dialog(leg->call_id);
      if (!*state || (*state)->kind == DialogState::Kind::Terminated) co_return ReleasedBy::callee;
      co_await report_progress(params, std::move(**state));
    } else if (std::holds_alternative<MediaDead>(next)) {
      LOG_WARN(outbound_log, "RTP timeout on answered call, hanging up (BYE)", {"call_id", leg->call_id});
      co_await leg->hang_up("hangup after RTP timeout failed");
      co_return ReleasedBy::watchdog_rtp;
    } else {
      if (std::holds_alternative<runtime::TaskEnded>(next) && !media.release_reason()) {
        LOG_WARN(outbound_log, "media pump ended unexpectedly, hanging up (BYE)", {"call_id", leg->call_id});
      }
      co_return co_await handle_ai_end(params, leg);
    }
  }
}

CallLegOutcome answered_outcome(LegMetrics metrics, Instant ended_at) {
  metrics.ended_at = ended_at;
  return {std::move(metrics), LegCause::Answered};
}

/// Returns with the call over for its record and the media stopped.
Task<CallLegOutcome> follow_call(OutboundLegParams* params) {
  auto answer = co_await wait_for_answer(params);
  if (!answer) co_return std::move(answer.error());
  auto media = co_await connect_answer(params, std::move(*answer));
  if (!media) {
    co_await hang_up(params->invite.dialog, params->call_id, base::LogLevel::Warn, outbound_log,
                     "hangup after media failure failed");
    co_return CallLegOutcome{{}, LegCause::Failed};
  }

  AnsweredLeg leg{.call_id = params->call_id,
                  .log_target = outbound_log,
                  .engine = params->engine,
                  .dialog = params->invite.dialog,
                  .media = std::move(*media),
                  .transfer = std::move(params->transfer),
                  .states = std::move(params->invite.states)};
  co_await report_answer(params, leg.media.endpoints);
  const std::string_view released_by = co_await supervise(params, &leg);
  const Instant ended_at = runtime::now();
  co_await leg.media.stop();
  co_return answered_outcome(collect_leg_metrics(leg.media, released_by), ended_at);
}

Task<> finish_outbound_leg(const OutboundLegParams* params, CallLegOutcome outcome) {
  using base::debug_text;
  ++params->engine.counters().outbound_ended;
  LOG_INFO(outbound_log, "outbound call ended", {"call_id", params->call_id}, {"cause", outcome.cause},
           {"sip_code", debug_text(outcome.sip_code)}, {"released_by", debug_text(outcome.released_by)},
           {"rtp_in", outcome.rtp_in}, {"rtp_out", outcome.rtp_out}, {"ttft_ms", debug_text(outcome.ttft_ms)},
           {"transcript", outcome.transcript.has_value()}, {"tool_results", outcome.tool_results.has_value()});
  sip::OutboundEnded ended{params->call_id, outcome.cause, outcome.sip_code};
  co_await params->events.send(std::move(outcome));
  params->engine.events().publish(std::move(ended));
}

}  // namespace

Task<> outbound_leg_task(OutboundLegParams params) {
  CallLegOutcome outcome = co_await follow_call(&params);
  co_await finish_outbound_leg(&params, std::move(outcome));
}

}  // namespace kelvaron::legs
