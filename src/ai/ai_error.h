#pragma once

#include <string>

#include "base/result.h"

namespace kelvaron::ai {

/// The text reaches logs, the agent and the call's record, so it never holds a key or a URL.
struct AiError {
  enum class Kind {
    Connect,
    Setup,
    Config,
    Transport,        ///< Of an exchange with a tool server.
    InvalidToolName,  ///< The detail is the name.
  };

  [[nodiscard]] std::string to_string() const;

  Kind kind;
  std::string detail;
};

template <class T = void>
using AiResult = Result<T, AiError>;

}  // namespace kelvaron::ai
