#pragma once

#include "ai/engine/session_links.h"

// The two ways in which the session side ends a call.

namespace kelvaron::ai {

/// At once. If the event does not fit, the call leg still has the reason and the flag.
void finish_session(const SessionLinks& links, const ReleaseReason& reason);

/// Once the agent's last words, which are still in the queues, have been played to the caller. Returns at once.
void start_drain(SessionLinks links, ReleaseReason reason);

}  // namespace kelvaron::ai
