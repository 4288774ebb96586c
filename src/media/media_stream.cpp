#include "media/media_stream.h"

#include "base/log.h"
#include "core/call_stats.h"

namespace kelvaron::media {
namespace {

using core::CallStats;

constexpr std::string_view log_target = "kelvaron_media::session";

constexpr size_t audio_queue_capacity = 256;
constexpr size_t event_queue_capacity = 64;

}  // namespace

MediaStream::MediaStream(MediaSessionConfig config, net::UdpSocket socket, std::shared_ptr<const RtpPortLease> port)
    : config_(std::move(config)),
      port_(std::move(port)),
      socket_(std::move(socket)),
      receiver_({.call_id = config_.call_id,
                 .sdp_address = {config_.remote_rtp.ip.unmapped(), config_.remote_rtp.port},
                 .latch_policy = config_.latch_policy,
                 .sip_peer_ip = config_.sip_peer_ip.unmapped(),
                 .telephone_event_payload_type = config_.telephone_event_payload_type}),
      playout_(config_.codec, base::saturating_millis(config_.playout_ms)),
      packetizer_(config_.codec) {
  if (config_.recordings_dir) recorder_.emplace(*config_.recordings_dir, config_.call_id);
}

MediaStream::~MediaStream() {
  // The caller's last words, which were still in the jitter buffer when the call ended, go into the recording beside
  // silence, on ticks of their own: the AI session and the peer are done with by now.
  while (const auto frame = receiver_.take_remaining_frame()) {
    if (!recorder_) continue;
    recorder_->hear(std::span(*frame).first<frame_samples>());
    recorder_->tick(FixedFrame{});
  }
  CallStats::global().rtp_lost_packets.add(receiver_.take_lost());
}

MediaHandles MediaStream::open_queues() {
  MediaHandles handles{.control = control_};
  std::tie(handles.outbound_audio, outbound_audio_) = runtime::channel<AudioFrame>(audio_queue_capacity);
  std::tie(inbound_audio_, handles.inbound_audio) = runtime::channel<AudioFrame>(audio_queue_capacity);
  std::tie(telephone_events_, handles.telephone_events) = runtime::channel<TelephoneEvent>(event_queue_capacity);
  return handles;
}

std::optional<runtime::Flag> MediaStream::recording_finished() const {
  return recorder_ ? std::optional(recorder_->finished()) : std::nullopt;
}

void MediaStream::on_datagram(const net::Datagram& datagram, Instant now) {
  // A peer that sends nothing while it holds the call may go on counting its packets all the same; counting loss
  // starts again when it resumes.
  if (held_since_heard_) receiver_.pardon_next_gap();
  if (!receiver_.receive(datagram.bytes, datagram.from)) return;
  last_heard_ = now;
  held_since_heard_ = false;
  if (const auto event = receiver_.take_event()) {
    // Nothing acts on key presses yet; the log tells that they arrived.
    LOG_DEBUG(log_target, "key press received", {"call_id", call_id()}, {"digit", event->digit});
    telephone_events_.try_send(*event);
  }
  ++control_.state_->packets_received;
}

void MediaStream::on_tick(runtime::Tick tick) {
  CallStats::global().send_ticks_skipped.add(tick.skipped);
  packetizer_.skip(tick.skipped);
  fill_playout(tick.due);
  held_since_heard_ = held_since_heard_ || config_.peer_hold.is_set();
  const FixedFrame frame = next_frame(tick.due);
  const bool sent = send(frame);  // First, since the caller's frame wakes the tasks that carry it on.
  // The caller's stream keeps time even when the loop was held up: a skipped tick's frame comes with this one.
  if (control_.state_->heard_flush_requested.exchange(false)) receiver_.flush_audio();
  for (uint64_t heard = 0; heard <= tick.skipped; ++heard) hear_caller();
  CallStats::global().rtp_lost_packets.add(receiver_.take_lost());
  // The recording holds what the caller was sent: what the agent said while it was withheld nobody heard.
  if (recorder_) recorder_->tick(sent ? frame : FixedFrame{});
}

void MediaStream::hear_caller() {
  auto frame = receiver_.take_frame();
  if (!frame) return;
  if (recorder_) recorder_->hear(std::span(*frame).first<frame_samples>());
  inbound_audio_.try_send(*std::move(frame));
}

void MediaStream::fill_playout(Instant now) {
  const bool flush = control_.state_->flush_requested.exchange(false);
  if (flush) playout_.flush();
  if (outbound_audio_.is_closed()) playout_.end_input();
  // Counted first, so that a sender on another loop cannot keep this one here.
  for (size_t queued = outbound_audio_.size(); queued > 0; --queued) {
    const auto chunk = outbound_audio_.try_recv();
    if (!flush && !playout_.push(*chunk, now) && playout_overflow_.occurred()) {
      LOG_WARN(log_target, "playout buffer full; agent audio dropped", {"call_id", call_id()},
               {"count", playout_overflow_.count()});
    }
  }
  CallStats::global().playout_underruns.add(playout_.take_underruns());
}

FixedFrame MediaStream::next_frame(Instant now) {
  const std::optional<FixedFrame> speech = playout_.pull(now);
  if (speech) config_.playout_clock.mark_playout(now);
  FixedFrame frame = speech.value_or(FixedFrame{});
  auto& [background, activity] = config_.noise;
  if (background) background->mix_into(frame);
  if (activity && config_.tool_activity.is_set()) activity->mix_into(frame);
  return frame;
}

bool MediaStream::send(const FixedFrame& frame) {
  if (config_.peer_hold.is_set()) {
    packetizer_.withhold();
    return false;
  }
  const net::SocketAddress peer = receiver_.latched_source().value_or(config_.remote_rtp);
  if (peer.ip.is_unspecified() || peer.port == 0) {
    packetizer_.skip(1);
    return false;
  }
  const auto sent = socket_.send_to(packetizer_.packetize(frame), peer);
  if (sent) {
    ++control_.state_->packets_sent;
  } else if (send_failure_.occurred()) {
    LOG_WARN(log_target, "RTP send failed", {"call_id", call_id()}, {"destination", peer}, {"error", sent.error()},
             {"count", send_failure_.count()});
  }
  return true;
}

}  // namespace kelvaron::media
