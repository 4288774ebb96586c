#pragma once

#include "legs/answered_leg.h"
#include "legs/inbound.h"

namespace kelvaron::legs {

struct InboundLegParams {
  RtpLeaseGuard port;  ///< First, so that it is given back last.
  AnsweredLeg leg;
};

/// Starts the task that owns an answered inbound call until its end, on the caller's loop.
[[nodiscard]] InboundCallHandle spawn_inbound_call(InboundLegParams params);

}  // namespace kelvaron::legs
