#pragma once

#include "ai/engine/session_state.h"

namespace kelvaron::ai {

/// Turns what the service said into what the call leg consumes. It never waits, so a slow call leg costs dropped audio
/// and events instead of a stalled connection; whatever must wait gets a task of its own.
void handle_server_event(AiSessionState& session, ServerEvent event);

}  // namespace kelvaron::ai
