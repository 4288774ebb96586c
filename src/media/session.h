#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/config.h"
#include "media/audio_frame.h"
#include "media/media_control.h"
#include "media/noise.h"
#include "media/peer_hold.h"
#include "media/playout_clock.h"
#include "media/port_pool.h"
#include "media/telephone_event.h"
#include "net/udp_socket.h"
#include "runtime/channel.h"
#include "runtime/flag.h"
#include "runtime/spawn.h"

namespace kelvaron::media {

struct MediaSessionConfig {
  std::string call_id;
  std::optional<std::filesystem::path> recordings_dir;  ///< Absent: the call is not recorded.
  std::optional<Duration> rtp_timeout;                  ///< Absent: no watchdog.
  PlayoutClock playout_clock;
  /// From the remote SDP; used until a source has latched. Nothing is sent to an unspecified address or to port 0.
  net::SocketAddress remote_rtp;
  core::Codec codec = core::Codec::Pcmu;
  std::optional<uint8_t> telephone_event_payload_type;
  NoiseLayers noise;
  ActivityFlag tool_activity;
  uint32_t playout_ms = 200;
  core::LatchPolicy latch_policy = core::LatchPolicy::SdpIp;
  /// Where the call's SIP came from: a latching policy may accept it as the source of the RTP.
  net::IpAddress sip_peer_ip;
  /// While it is set nothing is sent, and the recording has silence in its place. The time stamps go on as if it were
  /// sent; the sequence numbers, which count packets sent, do not. The numbers that the peer leaves unused meanwhile
  /// are no loss.
  PeerHold peer_hold;
};

/// The far ends of a session's queues, for whoever makes the other side of the conversation. All three close when the
/// session ends; the session goes on when they are dropped.
struct MediaHandles {
  runtime::Sender<AudioFrame> outbound_audio;          ///< To be played; any length. Emptied at every tick.
  runtime::Receiver<AudioFrame> inbound_audio;         ///< Heard from the caller; dropped while the queue is full.
  runtime::Receiver<TelephoneEvent> telephone_events;  ///< Likewise.
  MediaControl control;
};

struct StartedMedia;

/// Owns the tasks that run the RTP of one call: receiving, sending and the watchdog. Destroying it ends them too,
/// without waiting.
class MediaSession {
 public:
  /// Starts the tasks on the caller's loop. `port` is the lease of the socket's port, if it has one: the session
  /// keeps its share until the socket is closed, so however the call ends the next one can bind.
  [[nodiscard]] static StartedMedia start(MediaSessionConfig config, net::UdpSocket socket,
                                          std::shared_ptr<const RtpPortLease> port);

  /// Returns with the socket and the queues closed and, unless the disk hangs, the recording complete.
  Task<> stop();

 private:
  std::string call_id_;
  std::vector<runtime::ScopedTask> tasks_;
  std::optional<runtime::Flag> recording_finished_;
};

struct StartedMedia {
  MediaSession session;
  MediaControl control;
  /// Set when the peer has sent no RTP for the time-out; absent when there is none.
  std::optional<runtime::Flag> media_dead;
  MediaHandles handles;
};

}  // namespace kelvaron::media
