#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ai/release_reason.h"

namespace kelvaron::ai {

namespace event {

struct Transcript {
  std::string text;
  bool from_agent;
};

/// The caller has interrupted the agent: what is queued for playing should be cut.
struct BargeIn {};

struct FirstAudio {
  uint64_t ttft_ms;  ///< Since the session was opened.
};

/// Asks the call leg to hang up or transfer, and then to drop the session.
struct Ended {
  ReleaseReason reason;
};

struct ToolStarted {
  std::string tool_call_id;
  std::string name;
  std::string arguments;  ///< As the service wrote them: meant to be JSON.
};

struct ToolFinished {
  std::string tool_call_id;
};

}  // namespace event

/// What a session tells its call leg.
using AiEvent = std::variant<event::Transcript, event::BargeIn, event::FirstAudio, event::Ended, event::ToolStarted,
                             event::ToolFinished>;

}  // namespace kelvaron::ai
