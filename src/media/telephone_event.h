#pragma once

#include <optional>

#include "media/rtp_packet.h"

namespace kelvaron::media {

/// A key that the caller pressed.
struct TelephoneEvent {
  bool operator==(const TelephoneEvent&) const = default;

  char digit;  ///< 0 to 9, *, # or A to D.
};

/// Turns the many RFC 4733 packets of a key press into one event, at the first of them to arrive.
class TelephoneEventDecoder {
 public:
  std::optional<TelephoneEvent> decode(const RtpPacket& packet);

 private:
  struct Press {
    uint32_t ssrc;
    uint32_t timestamp;
    uint8_t code;
  };

  std::optional<Press> latest_;
};

}  // namespace kelvaron::media
