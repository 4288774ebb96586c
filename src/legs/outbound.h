#pragma once

#include "ai/registry.h"
#include "legs/leg_handle.h"
#include "legs/leg_media.h"

namespace kelvaron::legs {

struct OutboundCallRequest {
  OutboundCallRequest(std::string trunk_name, std::string number)
      : trunk(std::move(trunk_name)), destination(std::move(number)) {}

  std::string trunk;
  std::string destination;
  std::vector<core::Codec> codecs{core::Codec::Pcma, core::Codec::Pcmu};  ///< The preferred one first.
  std::optional<std::string> caller_id;                                   ///< Absent: the trunk's user name.
  std::optional<std::string> sip_call_id;                                 ///< Absent: a random one.
  std::optional<std::filesystem::path> recordings_dir;                    ///< Absent: the call is not recorded.
  std::optional<AiCallContext> ai;                                        ///< Absent: the call echoes.
  std::shared_ptr<const ai::AiBackendRegistry> ai_backends;               ///< Where `ai` finds its backend.
  std::optional<core::AudioConfig> audio;
  std::optional<Duration> rtp_timeout = 30s;  ///< Absent: no watchdog.
  std::optional<LegMediaMode> media_mode;     ///< Takes the place of what `ai` chooses.
  uint32_t playout_ms = default_playout_ms;
};

using OutboundCallHandle = LegHandle<CallLegEvent>;

/// The user part that a destination or caller id is dialled as, its "+" written "00" as trunks want. Fails, saying
/// why, on what RFC 3261 §25.1 and the keypad leave out of a number: a whole URI, say, which the trunk might follow.
[[nodiscard]] Result<std::string> dialled_number(std::string_view number);

/// Sends the INVITE of a new call, once, and starts the task that follows it, on the caller's loop. Whether the trunk
/// may be used is the caller's decision, and so is how long the call may ring. A placement that fails or is abandoned
/// gives back all it took.
Task<sip::SipResult<OutboundCallHandle>> place_call(sip::SipEngine engine, core::TrunkConfig trunk,
                                                    OutboundCallRequest request);

}  // namespace kelvaron::legs
