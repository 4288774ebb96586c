#pragma once

#include <optional>
#include <string>

#include "base/json_record.h"

namespace kelvaron::core {

/// A tool that the agent may call.
struct ToolDeclaration {
  std::string name;
  std::string description;
  std::optional<Json> parameters;  ///< The JSON schema of the arguments.

  bool operator==(const ToolDeclaration&) const = default;
  static const base::JsonRecord& json_record();
};

}  // namespace kelvaron::core
