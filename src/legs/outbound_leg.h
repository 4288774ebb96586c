#pragma once

#include "legs/leg_media.h"

namespace kelvaron::legs {

/// All that place_call prepared for a call whose INVITE is on its way.
struct OutboundLegParams {
  std::string call_id;
  sip::SipEngine engine;
  core::TrunkConfig trunk;
  RtpLeaseGuard port;
  sip::PlacedInvite invite;
  runtime::Sender<CallLegEvent> events;
  LegMediaMode media_mode;
  LegMediaSettings media_settings;
  std::optional<core::TransferConfig> transfer;
};

/// Follows the call to its end, reports it, and gives everything back. It has no timer of its own: the limits of the
/// controller reach it as the end of the dialog.
Task<> outbound_leg_task(OutboundLegParams params);

}  // namespace kelvaron::legs
