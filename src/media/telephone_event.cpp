#include "media/telephone_event.h"

#include <string_view>
#include <utility>

#include "media/audio_frame.h"

namespace kelvaron::media {
namespace {

constexpr size_t payload_size = 4;
constexpr std::string_view digits = "0123456789*#ABCD";  // By event code (RFC 4733 §3.2).

/// A key held for longer than the duration field can tell goes on under a new time stamp (§2.5.1.3).
constexpr uint32_t longest_segment = 0xffff;

/// The end of a press is repeated, perhaps after the next has begun. A time stamp that is older still is a new
/// beginning of the sender's clock.
constexpr uint32_t oldest_repeat = 10 * sample_rate;

}  // namespace

// All packets of a press carry the time stamp of its start.
std::optional<TelephoneEvent> TelephoneEventDecoder::decode(const RtpPacket& packet) {
  if (packet.payload.size() < payload_size || packet.payload[0] >= digits.size()) return std::nullopt;
  const Press press{packet.header.ssrc, packet.header.timestamp, packet.payload[0]};
  const bool same_stream = latest_ && latest_->ssrc == press.ssrc;
  if (same_stream && latest_->timestamp - press.timestamp <= oldest_repeat) return std::nullopt;

  const bool still_held =
      same_stream && press.code == latest_->code && press.timestamp - latest_->timestamp == longest_segment;
  latest_ = press;
  if (still_held) return std::nullopt;
  return TelephoneEvent{digits[press.code]};
}

}  // namespace kelvaron::media
