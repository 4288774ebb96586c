#include "legs/leg_events.h"

namespace kelvaron::legs {
namespace {

using sip::LegCause;

LegCause cause_of_status(uint16_t status) {
  switch (status) {
    case 486:
    case 600:
      return LegCause::Busy;
    case 401:
    case 403:
    case 404:
    case 407:
    case 603:
    case 604:
    case 606:
      return LegCause::Rejected;
    case 408:
    case 480:
    case 487:
      return LegCause::NoAnswer;
    default:
      return status / 100 == 2 ? LegCause::Answered : LegCause::Failed;
  }
}

}  // namespace

std::string_view released_by_label(const std::optional<ai::ReleaseReason>& reason) {
  using enum ai::ReleaseReason::Kind;
  if (reason && reason->kind == AgentTool) return ReleasedBy::agent_tool;
  if (reason && reason->kind == Transferred) return ReleasedBy::transferred;
  return ReleasedBy::watchdog_silence;
}

CallLegOutcome classify_dialog_end(sip::Termination termination) {
  using enum sip::Termination::Reason;
  if (termination.status) return {{}, cause_of_status(*termination.status), termination.status};
  const bool gave_up = termination.reason == Timeout || termination.reason == Cancelled;
  return {{}, gave_up ? LegCause::NoAnswer : LegCause::Failed};
}

}  // namespace kelvaron::legs
