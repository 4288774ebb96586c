#include "call/recovered_records.h"

#include <algorithm>

#include "call/call_status.h"
#include "call/finalize.h"

namespace kelvaron::call {
namespace {

using store::FinalizationEnvelope;

constexpr const char* interrupted = "interrupted";

store::Cdr recovered_cdr(const store::CallRow& row) {
  store::Cdr cdr = cdr_of_call(row);
  cdr.setup_time = row.created_at;
  cdr.disposition = Disposition::failed;
  cdr.released_by = to_string(HangupReason::Shutdown);
  return cdr;
}

FinalizationEnvelope with_callback(FinalizationEnvelope record, const CallEntry& call) {
  if (!call.row.callback_url) return record;
  const char* const status = record.status == CallStatus::completed ? CallStatus::completed : CallStatus::failed;
  record.callback = {*call.row.callback_url,
                     base::dump_json(build_callback_payload({status, record.cdr, call.attempts}))};
  return record;
}

/// What of a callback's payload says how the call ended.
struct ReportedEnd {
  struct Attempt {
    std::string result;
    int64_t duration_seconds = 0;

    static const base::JsonRecord& json_record() {
      static const base::JsonRecord record{"Attempt",
                                           {base::json_member<&Attempt::result>("result"),
                                            base::json_member<&Attempt::duration_seconds>("duration_seconds")}};
      return record;
    }
  };

  std::string status;
  store::Cdr cdr;
  std::vector<Attempt> attempts;

  static const base::JsonRecord& json_record() {
    static const base::JsonRecord record{
        "ReportedEnd",
        {base::json_member<&ReportedEnd::status>("status"), base::json_member<&ReportedEnd::cdr>("cdr"),
         base::json_member<&ReportedEnd::attempts>("attempts")}};
    return record;
  }
};

}  // namespace

std::optional<FinalizationEnvelope> record_from_callback(const CallEntry& call, const store::CallbackState& callback) {
  const auto end = base::read_json<ReportedEnd>(callback.payload);
  if (!end || end->attempts.empty() || call.attempts.empty() || !CallStatus::is_terminal(end->status))
    return std::nullopt;
  const ReportedEnd::Attempt& last = end->attempts.back();
  const auto sip_code = call.row.direction == Direction::outbound ? end->cdr.sip_code : std::nullopt;
  return FinalizationEnvelope{
      .status = end->status,
      .attempt = store::AttemptById{call.attempts.back().id, last.result, last.duration_seconds, sip_code},
      .cdr = end->cdr,
      .callback = store::ResultCallback{callback.url, callback.payload}};
}

FinalizationEnvelope record_from_database(const CallEntry& call) {
  store::Cdr cdr = recovered_cdr(call.row);
  std::optional<std::string> last_end;
  for (const store::AttemptRow& attempt : call.attempts) {
    if (!cdr.answer_time && attempt.result == "answered") cdr.answer_time = attempt.started_at;
    if (!cdr.sip_code) cdr.sip_code = attempt.sip_final_code;
    last_end = std::max(last_end, attempt.ended_at);
    const int64_t seconds = std::max<int64_t>(attempt.duration_seconds, 0);
    cdr.duration_secs += seconds;
    // An attempt's duration is written as its talk time, from the answer to the end.
    if (attempt.result == "answered") cdr.billsec += seconds;
  }
  cdr.end_time = last_end.value_or(call.row.updated_at);
  cdr.answered = cdr.answer_time.has_value();
  if (call.row.status == CallStatus::completed) cdr.disposition = Disposition::answered;
  // Only the API cancels a call, and only while it is queued: DELETE /calls/{id}, or POST /calls withdrawing the call
  // that it could not take. The record written then is this one.
  if (call.row.status == CallStatus::cancelled) {
    cdr.disposition = Disposition::rejected;
    cdr.released_by = to_string(HangupReason::Api);
  }
  return with_callback({.status = call.row.status, .attempt = store::NoAttempt{}, .cdr = std::move(cdr)}, call);
}

FinalizationEnvelope record_of_interruption(CallEntry call, const std::string& now) {
  store::Cdr cdr = recovered_cdr(call.row);
  cdr.end_time = now;
  for (store::AttemptRow& attempt : call.attempts) {
    if (attempt.ended_at) continue;
    attempt.ended_at = now;
    attempt.result = interrupted;
    attempt.duration_seconds = 0;
  }
  return with_callback(
      {.status = CallStatus::failed, .attempt = store::CloseOpenAttempt{interrupted}, .cdr = std::move(cdr)}, call);
}

}  // namespace kelvaron::call
