#pragma once

#include "media/playout_buffer.h"
#include "media/recorder.h"
#include "media/rtp_packetizer.h"
#include "media/rtp_receiver.h"
#include "media/session.h"

namespace kelvaron::media {

/// The state that the tasks of a MediaSession share, and what they do for each datagram and each tick. They run on
/// one loop, so it needs no lock. Nothing here waits.
class MediaStream {
 public:
  MediaStream(MediaSessionConfig config, net::UdpSocket socket, std::shared_ptr<const RtpPortLease> port);
  ~MediaStream();

  /// Makes the queues and returns their far ends. Once.
  [[nodiscard]] MediaHandles open_queues();

  void on_datagram(const net::Datagram& datagram, Instant now);
  void on_tick(runtime::Tick tick);

  [[nodiscard]] const std::string& call_id() const { return config_.call_id; }
  [[nodiscard]] net::UdpSocket& socket() { return socket_; }
  /// The peer's latest packet, or the start.
  [[nodiscard]] Instant last_heard() const { return last_heard_; }
  [[nodiscard]] std::optional<runtime::Flag> recording_finished() const;

 private:
  void hear_caller();
  void fill_playout(Instant now);
  FixedFrame next_frame(Instant now);
  /// False when the frame was withheld: the peer holds the call, or has no address yet.
  bool send(const FixedFrame& frame);

  MediaSessionConfig config_;
  std::shared_ptr<const RtpPortLease> port_;  // Before the socket, so that it is given back after the socket closed.
  net::UdpSocket socket_;
  MediaControl control_;
  std::optional<Recorder> recorder_;

  RtpReceiver receiver_;
  Instant last_heard_ = runtime::now();
  bool held_since_heard_ = false;  // At a tick since the peer's last packet.
  runtime::Sender<AudioFrame> inbound_audio_;
  runtime::Sender<TelephoneEvent> telephone_events_;

  runtime::Receiver<AudioFrame> outbound_audio_;
  PlayoutBuffer playout_;
  RtpPacketizer packetizer_;
  RepeatedWarning playout_overflow_;
  RepeatedWarning send_failure_;
};

}  // namespace kelvaron::media
