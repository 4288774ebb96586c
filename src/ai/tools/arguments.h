#pragma once

#include "ai/engine/server_event.h"
#include "base/json.h"

namespace kelvaron::ai {

/// An empty object when the model wrote something that is not JSON.
[[nodiscard]] inline Json arguments_of(const server::ToolCall& call) {
  return base::parse_json(call.arguments).value_or(Json::object());
}

}  // namespace kelvaron::ai
