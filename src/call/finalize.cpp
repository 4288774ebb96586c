#include "call/finalize.h"

#include "call/log_targets.h"
#include "call/recordings.h"
#include "call/recovered_records.h"
#include "core/call_stats.h"

namespace kelvaron::call {
namespace {

using base::to_json_value;
using core::CallStats;

Task<std::optional<store::ResultCallback>> result_callback(SharedController controller, FinishedCall call) {
  if (!call.row.callback_url) co_return std::nullopt;
  CallbackPayloadInput input{call.status, call.cdr, {call.attempt}, std::move(call.conversation)};
  if (call.row.recording) input.recording = co_await recording_links_for_call(controller, call.row.call_id);
  co_return store::ResultCallback{*call.row.callback_url, base::dump_json(build_callback_payload(input))};
}

/// Never waits for a disk: a journal that cannot keep up costs the record, not the call's task.
void write_journals(const ControllerInner& controller, const store::FinalizationEnvelope& envelope) {
  const std::string& call_id = envelope.cdr.call_id;
  if (const auto taken = controller.finalization_journal.append(envelope); !taken) {
    LOG_WARN(controller_log, "finalization journal channel full, dropping CDR record", {"call_id", call_id},
             {"error", taken.error()});
    CallStats::global().cdr_dropped.add();
  }
  if (!envelope.callback) return;
  if (const auto taken =
          controller.callback_journal.enqueue(call_id, envelope.callback->url, envelope.callback->payload);
      !taken) {
    LOG_WARN(controller_log, "callback journal channel full, dropping callback record", {"call_id", call_id},
             {"error", taken.error()});
    CallStats::global().callback_dropped.add();
  }
}

}  // namespace

Json build_callback_payload(const CallbackPayloadInput& input) {
  const Json cdr = input.cdr.to_json_value();
  Json payload = {{"status", input.status},
                  {"cdr", cdr},
                  {"attempts", Json::array()},
                  {"transcript", to_json_value(input.conversation.transcript)},
                  {"tool_results", base::parse_json(input.conversation.tool_results.value_or("")).value_or(Json())}};
  for (const char* name :
       {"agent_id", "backend", "call_id", "caller_id", "destination", "direction", "model", "sip_code"}) {
    payload[name] = cdr.at(name);
  }
  for (const store::AttemptRow& attempt : input.attempts) {
    payload["attempts"].push_back({{"at", attempt.started_at},
                                   {"duration_seconds", attempt.duration_seconds},
                                   {"result", to_json_value(attempt.result)}});
  }
  if (input.recording) payload["recording"] = *input.recording;
  return payload;
}

store::Cdr cdr_of_call(const store::CallRow& row) {
  return {.call_id = row.call_id,
          .direction = row.direction,
          .trunk = row.trunk,
          .destination = row.destination,
          .caller_id = row.caller_id,
          .agent_id = row.agent_id};
}

void record_cancelled_call(const ControllerInner& controller, const CallEntry& call) {
  write_journals(controller, record_from_database(call));
}

Task<> finalize_call(SharedController controller, FinishedCall call) {
  const std::string call_id = call.row.call_id;
  const store::AttemptRow& attempt = call.attempt;
  store::FinalizationEnvelope envelope{.status = call.status,
                                       .attempt = store::AttemptById{attempt.id, attempt.result.value_or(""),
                                                                     attempt.duration_seconds, attempt.sip_final_code},
                                       .cdr = call.cdr};
  envelope.callback = co_await result_callback(controller, std::move(call));
  write_journals(*controller, envelope);

  if (const auto stored =
          co_await controller->bookkeeping_db.finalize_attempt(call_id, envelope.status, envelope.attempt);
      !stored) {
    LOG_ERROR(controller_log, "finalize_call: échec de persistance de la transition finale (billing non écrit, CG-005)",
              {"call_id", call_id}, {"error", stored.error()});
    CallStats::global().cdr_persist_failures.add();
    controller->fail_closed();
    co_return;
  }
  const auto projected = co_await controller->state_actor.request(&CallProjection::finalize_call, call_id,
                                                                  envelope.status, envelope.attempt);
  if (!projected) {
    LOG_ERROR(controller_log, "Failed to project finalization in state actor, failing closed", {"call_id", call_id},
              {"error", projected.error()});
    controller->fail_closed();
  }
  CallStats::global().record_call_outcome(envelope.cdr.direction, envelope.cdr.disposition);
}

}  // namespace kelvaron::call
