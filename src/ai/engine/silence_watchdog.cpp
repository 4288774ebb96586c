#include "ai/engine/silence_watchdog.h"

#include <algorithm>
#include <cstdlib>

namespace kelvaron::ai {
namespace {

/// About -22 dBFS: above the noise of a line, below speech.
constexpr int voice_threshold = 2500;

}  // namespace

SilenceWatchdog::SilenceWatchdog(const BackendConfig& config, Instant now)
    : nudge_delay_(config.silence_nudge),
      hangup_delay_(config.silence_hangup),
      max_nudges_(config.silence_nudge == Duration::zero() ? 0 : config.max_nudges),
      last_activity_(now) {}

void SilenceWatchdog::reset(Instant now) {
  last_activity_ = now;
  nudges_sent_ = 0;
}

void SilenceWatchdog::on_caller_frame(std::span<const int16_t> frame, Instant now) {
  if (std::ranges::any_of(frame, [](int sample) { return std::abs(sample) > voice_threshold; })) last_activity_ = now;
}

SilenceWatchdog::Verdict SilenceWatchdog::check(Instant now, std::optional<Instant> last_playout) {
  if (last_playout) last_activity_ = std::max(last_activity_, *last_playout);
  const Duration silence = std::max(now - last_activity_, Duration::zero());
  if (silence >= hangup_delay_) return Verdict::HangUp;
  if (silence < nudge_delay_ || nudges_sent_ >= max_nudges_) return Verdict::Wait;
  ++nudges_sent_;
  last_activity_ = now;
  return Verdict::Nudge;
}

}  // namespace kelvaron::ai
