#pragma once

#include "legs/leg_handle.h"
#include "legs/leg_media.h"

namespace kelvaron::legs {

/// A call of either direction from its answer on. It belongs to the task that supervises it, which lends it to a
/// transfer.
struct AnsweredLeg {
  /// BYE. `on_failure` is the message that a failure is logged with.
  Task<> hang_up(std::string_view on_failure, base::LogLevel level = base::LogLevel::Warn) const {
    return legs::hang_up(dialog, call_id, level, log_target, on_failure);
  }

  std::string call_id;
  std::string_view log_target;
  sip::SipEngine engine;
  sip::DialogHandle dialog;
  ConnectedLegMedia media;
  std::optional<core::TransferConfig> transfer;
  runtime::Receiver<sip::DialogState> states;    ///< Of an outbound leg; never ready on an inbound one.
  std::optional<runtime::Flag> session_expired;  ///< Of an inbound leg with a session timer.
};

}  // namespace kelvaron::legs
