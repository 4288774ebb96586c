#include "ai/release_reason.h"

#include "base/format.h"

namespace kelvaron::ai {

std::string ReleaseReason::to_string() const {
  switch (kind) {
    case Kind::SilenceTimeout:
      return "SilenceTimeout";
    case Kind::Remote:
      return "Remote";
    case Kind::Error:
      return "Error";
    case Kind::AgentTool:
      return "AgentTool";
    case Kind::Transferred:
      return fmt::format("Transferred {{ destination: {} }}", base::quoted(destination));
  }
  std::unreachable();
}

}  // namespace kelvaron::ai
