#include "store/call_error.h"

#include <array>

namespace kelvaron::store {
namespace {

struct Wording {
  std::string_view name;
  std::string_view message;
  bool carries_text;
};

// In the order of CallError::Kind.
constexpr std::array<Wording, 11> wordings{{
    {"NotFound", "call not found", true},
    {"Duplicate", "call already exists", true},
    {"Validation", "invalid call request", true},
    {"UnknownTrunk", "unknown or unregistered trunk", true},
    {"Inactive", "endpoint is deactivated", true},
    {"TooManyConcurrent", "max concurrent calls reached", false},
    {"Conflict", "conflict", true},
    {"Storage", "storage error", true},
    {"DbBusy", "database is busy", false},
    {"ShuttingDown", "service is shutting down", false},
    {"NotReady", "call controller projection is not ready", false},
}};

}  // namespace

std::string CallError::to_string() const {
  const Wording& wording = wordings[std::to_underlying(kind_)];
  return wording.carries_text ? fmt::format("{}: {}", wording.message, text_) : std::string(wording.message);
}

std::string CallError::debug_text() const {
  const Wording& wording = wordings[std::to_underlying(kind_)];
  return wording.carries_text ? fmt::format("{}({})", wording.name, base::quoted(text_)) : std::string(wording.name);
}

}  // namespace kelvaron::store
