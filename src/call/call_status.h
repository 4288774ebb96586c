#pragma once

#include <string_view>
#include <utility>

// The words of a call's records. They are stored and sent to clients, so they are texts and must not change.

namespace kelvaron::call {

struct Direction {
  static constexpr const char* outbound = "outbound";
  static constexpr const char* inbound = "inbound";
};

struct CallStatus {
  static constexpr const char* queued = "queued";
  static constexpr const char* in_progress = "in_progress";
  static constexpr const char* completed = "completed";
  static constexpr const char* failed = "failed";
  static constexpr const char* cancelled = "cancelled";

  static constexpr bool is_terminal(std::string_view status) {
    return status == completed || status == failed || status == cancelled;
  }
};

struct Disposition {
  static constexpr const char* answered = "ANSWERED";
  static constexpr const char* busy = "BUSY";
  static constexpr const char* no_answer = "NO ANSWER";
  static constexpr const char* rejected = "REJECTED";
  static constexpr const char* failed = "FAILED";
};

/// Why the controller itself ended a call.
enum class HangupReason { Api, Shutdown, SetupTimeout, MaxDuration };

constexpr std::string_view to_string(HangupReason reason) {
  switch (reason) {
    case HangupReason::Api:
      return "api";
    case HangupReason::Shutdown:
      return "shutdown";
    case HangupReason::SetupTimeout:
      return "setup_timeout";
    case HangupReason::MaxDuration:
      return "max_duration";
  }
  std::unreachable();
}

}  // namespace kelvaron::call
