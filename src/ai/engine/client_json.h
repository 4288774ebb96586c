#pragma once

#include <string>

#include "base/json.h"
#include "core/tool_declaration.h"

namespace kelvaron::ai {

/// A message for a service. Its members go out in the order in which they were set; a Json put into it stays sorted.
using ClientJson = nlohmann::ordered_json;

[[nodiscard]] inline std::string to_message(const ClientJson& value) {
  return value.dump(-1, ' ', false, ClientJson::error_handler_t::replace);
}

/// Adds a tool's name, description and parameters to an object.
inline void describe_tool(ClientJson& object, const core::ToolDeclaration& tool) {
  object["name"] = tool.name;
  object["description"] = tool.description;
  if (tool.parameters) object["parameters"] = *tool.parameters;
}

}  // namespace kelvaron::ai
