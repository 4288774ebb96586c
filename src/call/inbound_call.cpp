#include "call/inbound_call.h"

#include "call/live_call.h"
#include "call/log_targets.h"
#include "call/recordings.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

/// Without the backend, the API key and the inline tools.
std::string stored_payload(const InboundAgentContext& context) {
  using base::to_json_value;
  const std::vector<std::string> none;
  return base::dump_json({{"direction", Direction::inbound},
                          {"agent_id", to_json_value(context.agent_id)},
                          {"callback_url", to_json_value(context.callback_url)},
                          {"first_message", to_json_value(context.first_message)},
                          {"language", to_json_value(context.language)},
                          {"model", to_json_value(context.model)},
                          {"objectives", to_json_value(context.objectives)},
                          {"proxy_url", to_json_value(context.proxy_url)},
                          {"builtin_tools", context.builtin_tools.value_or(none)},
                          {"proxy_tools", context.proxy_tools.value_or(none)}});
}

store::CallRow answered_row(const InboundAgentContext& context, const InboundOffer& offer) {
  const std::string now = store::now_timestamp();
  return {.call_id = offer.call_id,
          .direction = Direction::inbound,
          .trunk = context.trunk,
          .destination = offer.did,
          .caller_id = offer.caller.empty() ? std::nullopt : std::optional(offer.caller),
          .agent_id = context.agent_id,
          .status = CallStatus::in_progress,
          .callback_url = context.callback_url,
          .recording = context.recording,
          .payload = stored_payload(context),
          .created_at = now,
          .updated_at = now};
}

/// The claim came before the AI set-up and the answer delay; what is recorded of an answered call starts at its 200 OK.
void stamp_answer(InboundClaim& claim) {
  claim.attempt.started_at = store::now_timestamp();
}

Task<bool> register_answered(SharedController controller, store::CallRow row, store::AttemptRow attempt) {
  const auto done =
      co_await controller->state_actor.request(&CallProjection::register_inbound, row, std::move(attempt));
  if (done) co_return true;
  LOG_ERROR(inbound_log, "Failed to project inbound call in state actor, failing closed", {"call_id", row.call_id},
            {"error", done.error()});
  controller->fail_closed();
  co_return false;
}

/// Makes the call visible to the API, which can then hang it up.
Task<bool> project_answered(SharedController controller, store::CallRow row, store::AttemptRow attempt,
                            HangupToken hangup) {
  if (!co_await register_answered(controller, row, std::move(attempt))) co_return false;
  if (row.recording) co_await register_call_recording(controller, row.call_id);
  if (const auto done =
          co_await controller->state_actor.request(&CallProjection::set_hangup_token, row.call_id, hangup);
      !done) {
    LOG_ERROR(inbound_log, "Failed to register hangup token in state actor, failing closed", {"call_id", row.call_id},
              {"error", done.error()});
    controller->fail_closed();
    co_return false;
  }
  co_return true;
}

std::string_view hangup_message(HangupReason reason) {
  if (reason == HangupReason::Api) return "hangup requested via API; hanging up inbound (BYE)";
  if (reason == HangupReason::Shutdown) return "daemon shutting down; hanging up active inbound call";
  return "max call duration reached; hanging up inbound";
}

struct Talk {
  legs::InboundCallOutcome outcome;
  std::optional<HangupReason> hung_up;
  int64_t seconds = 0;
  Instant ended_at;
};

Task<Talk> follow_leg(SharedController controller, legs::InboundCallHandle leg, HangupToken hangup) {
  const Instant start = runtime::now();
  auto trigger = hangup_trigger(hangup, controller->shutdown_signal,
                                deadline_from(start, controller->config.max_call_duration), HangupReason::MaxDuration);
  Talk talk;
  for (;;) {
    auto next = co_await runtime::select(leg.next_event(), runtime::when(!talk.hung_up, trigger));
    if (const auto* reason = std::get_if<HangupReason>(&next)) {
      LOG_INFO(inbound_log, hangup_message(*reason), {"call_id", leg.call_id});
      talk.hung_up = *reason;
      co_await leg.hangup();
      continue;
    }
    std::optional<legs::InboundLegEvent>& event = std::get<0>(next);
    if (!event) break;
    if (auto* outcome = std::get_if<legs::InboundCallOutcome>(&*event)) {
      talk.outcome = std::move(*outcome);
      break;
    }
    LOG_DEBUG(inbound_log, "inbound answered", {"call_id", leg.call_id});
  }
  talk.ended_at = talk.outcome.ended_at.value_or(runtime::now());
  talk.seconds = seconds_between(start, talk.ended_at);
  co_return talk;
}

/// However it ended, an inbound call that got this far was answered.
void record_talk(FinishedCall& call, Talk talk) {
  store::Cdr& cdr = call.cdr;
  cdr.answer_time = cdr.setup_time;
  cdr.pdd_ms = 0;
  cdr.duration_secs = talk.seconds;
  cdr.billsec = talk.seconds;
  cdr.answered = true;
  cdr.disposition = Disposition::answered;
  cdr.sip_code = 200;
  record_leg_outcome(call, std::move(talk.outcome), talk.hung_up);

  call.status = CallStatus::completed;
  call.attempt.result = "answered";
  call.attempt.duration_seconds = talk.seconds;
}

}  // namespace

Task<Result<InboundClaim, SipRefusal>> claim_inbound_call(SharedController controller, InboundAgentContext context,
                                                          InboundOffer offer) {
  store::CallRow row = answered_row(context, offer);
  const auto claimed = co_await controller->bookkeeping_db.claim_inbound_call(row);
  if (claimed) co_return InboundClaim{std::move(row), claimed->row_for(offer.call_id)};
  // The peer chooses the id: repeating one, even that of a finished call, must not take the daemon out of service.
  if (claimed.error().kind() == CallError::Kind::Duplicate) {
    LOG_INFO(inbound_log, "inbound rejected 482: the call id is already recorded", {"call_id", offer.call_id});
    co_return fail(SipRefusal{482});
  }
  LOG_WARN(inbound_log, "inbound claim failed, failing closed", {"call_id", offer.call_id}, {"error", claimed.error()});
  controller->fail_closed();
  co_return fail(SipRefusal{503});
}

Task<> withdraw_inbound_call(SharedController controller, std::string call_id) {
  if (const auto withdrawn = co_await controller->bookkeeping_db.withdraw_call(call_id); !withdrawn) {
    // The row stays in progress until the next start reconciles it.
    LOG_WARN(inbound_log, "withdrawing an unanswered inbound call failed", {"call_id", call_id},
             {"error", withdrawn.error()});
  }
}

Task<> run_inbound_call(SharedController controller, legs::InboundCallHandle leg, InboundAgentContext context,
                        InboundClaim claim) {
  stamp_answer(claim);
  const HangupToken hangup;
  if (!co_await project_answered(controller, claim.row, claim.attempt, hangup)) {
    // The daemon has failed closed; the call it answered is ended, and still recorded.
    co_await leg.hangup();
  }
  Talk talk = co_await follow_leg(controller, std::move(leg), hangup);
  const int64_t talk_time = talk.seconds;
  const std::string call_id = claim.row.call_id;
  FinishedCall finished = ending_at(talk.ended_at, std::move(claim.row), std::move(claim.attempt),
                                    resolve_ai_labels(controller->config, agent_of(context, controller->config)));
  record_talk(finished, std::move(talk));
  co_await finalize_call(controller, std::move(finished));
  LOG_INFO(inbound_log, "inbound call finalized", {"call_id", call_id}, {"talk_time", talk_time});
}

Task<> record_broken_answer(SharedController controller, InboundAgentContext context, InboundClaim claim) {
  stamp_answer(claim);
  co_await register_answered(controller, claim.row, claim.attempt);
  FinishedCall finished = ending_now(std::move(claim.row), std::move(claim.attempt),
                                     resolve_ai_labels(controller->config, agent_of(context, controller->config)));
  record_talk(finished, {});
  finished.status = CallStatus::failed;
  co_await finalize_call(controller, std::move(finished));
}

}  // namespace kelvaron::call
