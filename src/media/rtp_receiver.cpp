#include "media/rtp_receiver.h"

#include <algorithm>

#include "base/log.h"
#include "media/g711.h"

namespace kelvaron::media {
namespace {

constexpr std::string_view log_target = "kelvaron_media::session";

/// RFC 3389. A peer that suppresses silence may send nothing else until its user speaks.
constexpr uint8_t comfort_noise_payload_type = 13;

}  // namespace

bool RtpReceiver::receive(std::span<const uint8_t> datagram, const net::SocketAddress& from) {
  const bool is_latched = from == source_;
  if (source_ && !is_latched && from != settings_.sdp_address) return false;
  const auto packet = RtpPacket::parse(datagram);
  if (!packet || (!is_latched && !try_latch(packet->header, from))) return false;

  follow_ssrc(packet->header.ssrc);
  const RtpHeader& header = packet->header;
  if (const auto codec = core::codec_of_payload_type(header.payload_type)) {
    decode_audio(*codec, *packet);  // A peer may send in either law that was offered (RFC 3264 §7).
    return true;
  }
  // Key presses and comfort noise are part of the stream, though they bring no audio: their sequence numbers are
  // no loss. What else the peer sends is not of this call's media.
  const bool is_event = header.payload_type == settings_.telephone_event_payload_type;
  if (is_event) event_ = events_.decode(*packet);
  if (is_event || header.payload_type == comfort_noise_payload_type) {
    jitter_.put(header.ssrc, header.sequence, header.timestamp, {});
  }
  return true;
}

bool RtpReceiver::try_latch(const RtpHeader& header, const net::SocketAddress& from) {
  const uint8_t type = header.payload_type;
  if (!core::codec_of_payload_type(type) && type != settings_.telephone_event_payload_type &&
      type != comfort_noise_payload_type) {
    return false;
  }
  if (!may_latch(from.ip)) {
    if (unexpected_source_.occurred()) {
      LOG_WARN(log_target, "RTP from an unexpected source before latching; ignored", {"call_id", settings_.call_id},
               {"source", from}, {"expected", expected_ip()}, {"count", unexpected_source_.count()});
    }
    return false;
  }
  source_ = from;
  ssrc_ = header.ssrc;
  LOG_DEBUG(log_target, "RTP source latched", {"call_id", settings_.call_id}, {"source", from});
  return true;
}

bool RtpReceiver::may_latch(const net::IpAddress& source) const {
  switch (settings_.latch_policy) {
    case core::LatchPolicy::Any:
      return true;
    case core::LatchPolicy::SdpIp:
      return source == expected_ip();
    case core::LatchPolicy::SdpOrSipIp:
      return source == settings_.sdp_address.ip || source == settings_.sip_peer_ip;
  }
  return false;
}

const net::IpAddress& RtpReceiver::expected_ip() const {
  const net::IpAddress& announced = settings_.sdp_address.ip;
  return announced.is_unspecified() ? settings_.sip_peer_ip : announced;
}

void RtpReceiver::follow_ssrc(uint32_t ssrc) {
  if (ssrc == ssrc_ || ssrc == previous_ssrc_) return;
  if (ssrc_change_.occurred()) {
    LOG_WARN(log_target, "RTP SSRC changed", {"call_id", settings_.call_id}, {"previous", ssrc_}, {"ssrc", ssrc},
             {"count", ssrc_change_.count()});
  }
  previous_ssrc_ = std::exchange(ssrc_, ssrc);
}

void RtpReceiver::decode_audio(core::Codec codec, const RtpPacket& packet) {
  thread_local AudioFrame samples;
  samples.resize(packet.payload.size());
  std::ranges::transform(packet.payload, samples.begin(), G711::of(codec).decoder());
  jitter_.put(packet.header.ssrc, packet.header.sequence, packet.header.timestamp, samples);
}

}  // namespace kelvaron::media
