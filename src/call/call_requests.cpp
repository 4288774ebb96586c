// What API clients ask of calls: to place one, to see one, to end one.

#include "call/call_status.h"
#include "call/controller.h"
#include "call/finalize.h"
#include "call/log_targets.h"
#include "call/request_validation.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

CallResult<std::string> resolve_trunk(const sip::SipEngine& sip, const std::optional<std::string>& requested) {
  const auto trunks = sip.registration_states();
  if (!requested && trunks.size() != 1)
    return fail(CallError::validation("trunk is required (no default trunk configured)"));
  std::string name = requested ? *requested : trunks.front().name;
  const auto trunk = std::ranges::find(trunks, name, &sip::TrunkRegistration::name);
  if (trunk == trunks.end()) return fail(CallError::unknown_trunk(name));
  if (trunk->state != sip::RegistrationState::Registered) {
    return fail(CallError::unknown_trunk(fmt::format("{} is not registered ({})", name, trunk->state)));
  }
  if (!trunk->active) return fail(CallError::inactive(name));
  return name;
}

store::CallRow queued_row(const store::CallRequest& request, std::string trunk) {
  const std::string now = store::now_timestamp();
  return {.call_id = request.call_id,
          .direction = Direction::outbound,
          .trunk = std::move(trunk),
          .destination = request.destination,
          .caller_id = request.caller_id,
          .agent_id = request.agent_id,
          .status = CallStatus::queued,
          .callback_url = request.callback_url,
          .recording = request.recording,
          .payload = request.to_stored_payload(),
          .next_attempt_at = now,
          .created_at = now,
          .updated_at = now};
}

/// Cancels a queued call in the database, which decides its race with the worker's claim, and writes the outcome of
/// the call when the cancel wins. False when the claim came first, or the call had ended.
Task<CallResult<bool>> cancel_in_database(SharedController controller, store::Db db, std::string call_id) {
  CO_TRY_ASSIGN(auto cancelled, co_await db.cancel_queued_call(std::move(call_id)));
  if (!cancelled) co_return false;
  record_cancelled_call(*controller, {std::move(cancelled->row), std::move(cancelled->attempts)});
  co_return true;
}

/// Left queued, the row would be dialled at the next start, although the client was told that its request failed.
Task<> withdraw_row(SharedController controller, std::string call_id) {
  const auto cancelled = co_await cancel_in_database(controller, controller->bookkeeping_db, call_id);
  if (!cancelled) {
    LOG_ERROR(controller_log, "Compensation failed: error while cancelling call in DB", {"call_id", call_id},
              {"error", cancelled.error()});
  } else if (*cancelled) {
    LOG_INFO(controller_log, "Compensation successful: call cancelled in DB", {"call_id", call_id});
  } else {
    LOG_WARN(controller_log, "Compensation warning: call was not cancelled in DB (already taken/final?)",
             {"call_id", call_id});
  }
}

Task<CallResult<>> enqueue_call(SharedController controller, store::CallRow row, NominalResources resources) {
  CO_TRY(co_await controller->db.insert_call(row));
  const auto registered =
      co_await controller->state_actor.request(&CallProjection::register_call, row, std::move(resources));
  if (registered) {
    LOG_INFO(controller_log, "call queued", {"call_id", row.call_id}, {"destination", row.destination});
  } else {
    LOG_ERROR(controller_log, "Failed to register call in state actor after DB insert, compensating...",
              {"call_id", row.call_id}, {"error", registered.error()});
    controller->fail_closed();
    co_await withdraw_row(controller, row.call_id);
  }
  co_return registered;
}

Task<CallResult<>> submit_call(SharedController controller, store::CallRequest request) {
  if (controller->shutdown_signal.is_cancelled()) co_return fail(CallError::shutting_down());
  CO_TRY(controller->require_ready());
  CO_TRY(validate_call_request(request, controller->config.payload_limits));
  CO_TRY_ASSIGN(RunningSlot slot, controller->admission.admit_call(Direction::outbound));
  CO_TRY_ASSIGN(std::string trunk, resolve_trunk(controller->sip, request.trunk));
  if (request.audio)
    LOG_DEBUG(controller_log, "audio block accepted (background/activity noise)", {"call_id", request.call_id});
  co_return co_await runtime::run_to_completion(
      enqueue_call(controller, queued_row(request, std::move(trunk)), {std::move(slot), request.api_key}));
}

Task<CallResult<CallView>> view_call(SharedController controller, std::string call_id) {
  CO_TRY(controller->require_ready());
  CO_TRY_ASSIGN(const auto entry, co_await controller->state_actor.request(&CallProjection::get_call, call_id));
  if (!entry) co_return fail(CallError::not_found(call_id));
  co_return CallView::of(*entry);
}

/// False when the worker's claim came first.
Task<CallResult<bool>> cancel_queued(SharedController controller, std::string call_id) {
  CO_TRY_ASSIGN(const bool cancelled, co_await cancel_in_database(controller, controller->db, call_id));
  if (!cancelled) co_return false;
  const auto projected = co_await controller->state_actor.request(&CallProjection::cancel_queued, call_id);
  if (projected) co_return true;
  LOG_ERROR(controller_log, "Failed to project cancel in state actor, failing closed", {"call_id", call_id},
            {"error", projected.error()});
  controller->fail_closed();
  co_return fail(projected.error());
}

Task<CallResult<CallProjection::StatusAndToken>> find_call(SharedController controller, std::string call_id) {
  CO_TRY_ASSIGN(auto call,
                co_await controller->state_actor.request(&CallProjection::get_status_and_hangup_token, call_id));
  if (!call) co_return fail(CallError::not_found(call_id));
  co_return std::move(*call);
}

Task<CallResult<HangupOutcome>> end_call(SharedController controller, std::string call_id) {
  CO_TRY(controller->require_ready());
  // The projection is asked first: a row that it does not hold yet belongs to a request that is still being stored.
  CO_TRY_ASSIGN(auto call, co_await find_call(controller, call_id));
  if (call.status == CallStatus::queued) {
    CO_TRY_ASSIGN(const bool cancelled, co_await cancel_queued(controller, call_id));
    if (cancelled) co_return HangupOutcome::Cancelled;
    CO_TRY_ASSIGN(call, co_await find_call(controller, call_id));
  }
  if (CallStatus::is_terminal(call.status)) co_return HangupOutcome::AlreadyFinal;
  if (!call.token) co_return HangupOutcome::NoDriver;
  call.token->cancel();
  co_return HangupOutcome::HangingUp;
}

}  // namespace

Task<CallResult<>> CallController::create_call(store::CallRequest request) const {
  return submit_call(inner_, std::move(request));
}

Task<CallResult<CallView>> CallController::get_call(std::string call_id) const {
  return view_call(inner_, std::move(call_id));
}

Task<CallResult<HangupOutcome>> CallController::hangup_call(std::string call_id) const {
  return runtime::run_to_completion(end_call(inner_, std::move(call_id)));
}

}  // namespace kelvaron::call
