#include "call/call_view.h"

namespace kelvaron::call {

using base::json_member;

const base::JsonRecord& AttemptView::json_record() {
  static const base::JsonRecord record{
      "AttemptView",
      {json_member<&AttemptView::attempt_number>("attempt_number"), json_member<&AttemptView::at>("at"),
       json_member<&AttemptView::result>("result"), json_member<&AttemptView::duration_seconds>("duration_seconds"),
       json_member<&AttemptView::sip_final_code>("sip_final_code")}};
  return record;
}

const base::JsonRecord& CallView::json_record() {
  static const base::JsonRecord record{
      "CallView",
      {json_member<&CallView::call_id>("call_id"), json_member<&CallView::status>("status"),
       json_member<&CallView::direction>("direction"), json_member<&CallView::trunk>("trunk"),
       json_member<&CallView::destination>("destination"), json_member<&CallView::attempts>("attempts")}};
  return record;
}

CallView CallView::of(const CallEntry& entry) {
  const store::CallRow& row = entry.row;
  CallView view{row.call_id, row.status, row.direction, row.trunk, row.destination};
  for (const store::AttemptRow& attempt : entry.attempts) {
    view.attempts.push_back(
        {attempt.attempt_number, attempt.started_at, attempt.result, attempt.duration_seconds, attempt.sip_final_code});
  }
  return view;
}

}  // namespace kelvaron::call
