#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/release_reason.h"
#include "core/codec.h"
#include "sip/events.h"

// What a leg tells the holder of its handle. The end record comes exactly once and last, after the media has stopped.

namespace kelvaron::legs {

/// Who or what ended a call, as its record says.
struct ReleasedBy {
  static constexpr std::string_view caller = "caller";
  static constexpr std::string_view callee = "callee";
  static constexpr std::string_view watchdog_rtp = "watchdog_rtp";
  static constexpr std::string_view watchdog_silence = "watchdog_silence";
  static constexpr std::string_view session_timer = "session_timer";
  static constexpr std::string_view agent_tool = "agent_tool";  ///< Also after a transfer that failed.
  static constexpr std::string_view transferred = "transferred";
};

[[nodiscard]] std::string_view released_by_label(const std::optional<ai::ReleaseReason>& reason);

/// Any provisional response but 100 and 183.
struct Ringing {};

/// A 183. No media flows before the answer.
struct EarlyMedia {};

/// The call is answered and its media connected.
struct Answered {
  net::SocketAddress remote_rtp;
  uint16_t local_rtp_port;
  core::Codec codec;
};

/// What the end records of both directions hold. A leg that never had media has none of it.
struct LegMetrics {
  std::optional<std::string> released_by;  ///< See ReleasedBy.
  std::optional<std::string> codec;
  uint64_t rtp_in = 0;  ///< Packets.
  uint64_t rtp_out = 0;
  std::optional<uint64_t> ttft_ms;  ///< Until the agent's first audio.
  std::optional<std::string> transcript;
  std::optional<std::string> tool_results;  ///< A JSON array.
  /// When the call was over for its records: our BYE left or the peer's came. Absent for a call never answered.
  std::optional<Instant> ended_at;
};

/// An inbound leg exists only once it is answered, so `released_by` and `codec` are always there.
struct InboundCallOutcome : LegMetrics {};

struct CallLegOutcome : LegMetrics {
  sip::LegCause cause = sip::LegCause::Failed;
  std::optional<uint16_t> sip_code;  ///< The final status that refused the call.
};

using InboundLegEvent = std::variant<Answered, InboundCallOutcome>;
using CallLegEvent = std::variant<Ringing, EarlyMedia, Answered, CallLegOutcome>;

/// The end record of an outbound leg that was never answered.
[[nodiscard]] CallLegOutcome classify_dialog_end(sip::Termination termination);

}  // namespace kelvaron::legs
