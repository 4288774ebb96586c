#pragma once

#include <variant>

#include "legs/ai_call_context.h"
#include "legs/leg_events.h"
#include "legs/media_tasks.h"
#include "legs/rtp_lease_guard.h"
#include "runtime/select.h"
#include "sip/sdp.h"

namespace kelvaron::legs {

struct Echo {};

struct ReadyAiSession {
  ai::AiSession session;
};

struct OpenAiAfterAnswer {
  AiCallContext context;
  std::shared_ptr<const ai::AiBackend> backend;
};

/// With the media of another leg: the second half of a hairpin transfer.
struct Bridge {
  media::MediaHandles other_leg;
};

/// What the media of an answered leg is connected to.
using LegMediaMode = std::variant<Echo, ReadyAiSession, OpenAiAfterAnswer, Bridge>;

struct LegMediaSettings {
  std::optional<std::filesystem::path> recordings_dir;
  std::optional<Duration> rtp_timeout;
  uint32_t playout_ms = default_playout_ms;
  media::NoiseLayers noise;
  std::optional<media::PlayoutClock> playout_clock;  ///< That of a ReadyAiSession. Absent: a new one.
  Duration initial_silence{};
};

/// What the media of a leg must know of the other side.
struct LegPeer {
  sip::RemoteSdp sdp;
  net::IpAddress sip_ip;  ///< Where the call's SIP came from.
  media::PeerHold hold;   ///< The dialog's.
};

/// A noise that is not loaded, or whose gain makes it inaudible, is left out.
[[nodiscard]] media::NoiseLayers resolve_noise_layers(const media::NoiseBank& bank,
                                                      const std::optional<core::AudioConfig>& audio);

/// The running media of an answered leg, and all that the leg watches and reports of it. Destroying it ends the tasks.
struct ConnectedLegMedia {
  /// Nothing without an agent, or while the agent has not ended the call.
  [[nodiscard]] std::optional<ai::ReleaseReason> release_reason() const;

  /// Ends the media task, then the session.
  Task<> stop();

  Answered endpoints;
  media::MediaSession session;
  media::MediaControl control;
  std::optional<runtime::Flag> media_dead;
  runtime::ScopedTask task;
  PumpOutputs pump;

  // Absent or null without an agent.
  std::optional<runtime::Flag> ai_ended;
  std::optional<ai::ReleaseReasonSlot> release_slot;
  ai::SharedTranscript transcript;
  std::shared_ptr<ai::ToolCallLog> tool_log;
};

/// Starts the media session on the leased port's socket, and its task, on the caller's loop. Waits only for an AI
/// session that it has to open. `port` must outlive the wait.
Task<Result<ConnectedLegMedia>> connect_leg_media(sip::SipEngine engine, std::string call_id, RtpLeaseGuard* port,
                                                  LegPeer peer, LegMediaSettings settings, LegMediaMode mode);

/// The packet counts are final once the media has stopped.
[[nodiscard]] LegMetrics collect_leg_metrics(const ConnectedLegMedia& media, std::string_view released_by);

// The events that the waits of an answered leg tell apart.
struct MediaDead {};
struct AiEnded {};
struct SessionExpired {};

/// Source: `Tag` once the flag is set; never, without a flag.
template <class Tag>
auto wait_signal(const std::optional<runtime::Flag>& signal) {
  return runtime::tagged<Tag>(runtime::if_present(signal, &runtime::Flag::wait));
}

}  // namespace kelvaron::legs
