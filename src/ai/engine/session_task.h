#pragma once

#include "ai/engine/session_state.h"

namespace kelvaron::ai {

/// Sends the caller's audio, handles the service's events and watches for silence, until the call leg drops the
/// session, the connection ends or the silence has lasted too long. It never waits on a full queue.
Task<> run_session(AiSessionState session);

}  // namespace kelvaron::ai
