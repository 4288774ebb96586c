#pragma once

#include <optional>
#include <span>

#include "ai/engine/backend_config.h"

namespace kelvaron::ai {

/// Decides when a line on which neither side has been heard deserves a nudge from the agent, and when a hang-up.
/// Each nudge starts the count of the silence again.
class SilenceWatchdog {
 public:
  enum class Verdict { Wait, Nudge, HangUp };

  SilenceWatchdog(const BackendConfig& config, Instant now);

  /// Starts afresh, with the full number of nudges: for a caller whom the service has understood.
  void reset(Instant now);

  /// A loud frame may be mere noise, so it only puts off the next step.
  void on_caller_frame(std::span<const int16_t> frame, Instant now);

  /// `last_playout` is when the caller last heard the agent.
  [[nodiscard]] Verdict check(Instant now, std::optional<Instant> last_playout);

  [[nodiscard]] unsigned nudges_sent() const { return nudges_sent_; }

 private:
  Duration nudge_delay_;
  Duration hangup_delay_;
  unsigned max_nudges_;
  Instant last_activity_;
  unsigned nudges_sent_ = 0;
};

}  // namespace kelvaron::ai
