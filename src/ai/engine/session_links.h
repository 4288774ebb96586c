#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ai/backend.h"
#include "ai/engine/dialect.h"

namespace kelvaron::ai {

/// How any task of a session reaches the service and the call leg. Each task has a copy, and the queues stay open
/// while one exists.
struct SessionLinks {
  [[nodiscard]] std::string_view log_target() const { return dialect->log_target; }

  const Dialect* dialect;
  std::string call_id;
  runtime::Sender<std::string> writer;
  runtime::Sender<AiEvent> events;
  std::shared_ptr<ToolCallLog> tool_log;
  std::optional<media::PlayoutClock> playout_clock;
  ReleaseReasonSlot release_reason;
  runtime::Flag ended;
};

}  // namespace kelvaron::ai
