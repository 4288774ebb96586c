#pragma once

#include "base/log.h"
#include "runtime/channel.h"
#include "sip/dialog_layer.h"

namespace kelvaron::legs {

inline constexpr size_t leg_event_capacity = 16;

/// Hangs up, and returns once the call is over for its records and its media: when the BYE has left, or at once when
/// the call was over before. The peer's answer, or its time-out, is awaited by a task of its own, which changes nothing
/// since the dialog ends either way, and only logs a failure with the given message.
Task<> hang_up(sip::DialogHandle dialog, std::string call_id, base::LogLevel level, std::string_view log_target,
               std::string_view on_failure);

/// How a running leg is followed and ended, from any loop. The leg is never commanded: a hang-up reaches it as the end
/// of its dialog. Dropping the handle hangs up too, so no call goes on with nobody to limit and record it.
template <class Event>
class LegHandle {
 public:
  LegHandle(std::string id, sip::DialogHandle dialog, runtime::Receiver<Event> events, std::string_view log_target,
            std::string_view hangup_failed)
      : call_id(std::move(id)),
        dialog_(std::move(dialog)),
        events_(std::move(events)),
        log_target_(log_target),
        hangup_failed_(hangup_failed) {}
  LegHandle(LegHandle&&) noexcept = default;
  ~LegHandle() {
    if (events_) dialog_.abandon();
  }

  /// Source: the next event; nothing after the end record. A leg whose events are not taken waits.
  auto next_event() { return events_.recv(); }

  /// CANCEL or BYE, as fits; returns as hang_up does. Harmless when repeated, or when the call has ended.
  Task<> hangup() const { return hang_up(dialog_, call_id, base::LogLevel::Debug, log_target_, hangup_failed_); }

  /// Source: Cancelled once the call is over for us, as its BYE leaves or the peer's comes; its end record may follow
  /// later.
  [[nodiscard]] auto over() const { return dialog_.over().cancelled(); }

  std::string call_id;

 private:
  sip::DialogHandle dialog_;
  runtime::Receiver<Event> events_;  // Empty once moved from.
  std::string_view log_target_;
  std::string_view hangup_failed_;  // The message for the log.
};

}  // namespace kelvaron::legs
