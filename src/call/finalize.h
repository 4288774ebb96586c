#pragma once

#include <optional>
#include <string>

#include "call/controller_inner.h"

namespace kelvaron::call {

/// What was said and done on a call, as its leg rendered it.
struct Conversation {
  std::optional<std::string> transcript;
  std::optional<std::string> tool_results;  ///< JSON.
};

struct CallbackPayloadInput {
  std::string status;
  store::Cdr cdr;
  std::vector<store::AttemptRow> attempts;
  Conversation conversation;
  std::optional<Json> recording;  ///< The download links.
};

/// The body of a result callback.
[[nodiscard]] Json build_callback_payload(const CallbackPayloadInput& input);

/// A record that so far says only who called whom.
[[nodiscard]] store::Cdr cdr_of_call(const store::CallRow& row);

/// A call whose leg has ended.
struct FinishedCall {
  store::CallRow row;
  std::string status;
  store::Cdr cdr;
  store::AttemptRow attempt;  ///< Closed.
  Conversation conversation;
};

/// Writes the record and the callback of a call that has just been cancelled, before it was dialled: those that the
/// next start would rebuild from its rows, so that a start finds them and writes nothing. Only the one who cancelled
/// the call in the database calls this, once.
void record_cancelled_call(const ControllerInner& controller, const CallEntry& call);

/// The one place where a call's end is committed: the CDR journal first, from which the next start can redo the rest,
/// then the callback outbox, the database, the projection and the statistics. Failures are logged and counted.
Task<> finalize_call(SharedController controller, FinishedCall call);

}  // namespace kelvaron::call
