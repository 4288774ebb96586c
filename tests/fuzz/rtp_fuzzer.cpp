#include <cstdlib>

#include "media/rtp_receiver.h"

// The input is a run of datagrams, each after an octet that gives its length. Each is copied, so that the sanitizer
// sees a read beyond its end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvaron::media;
  RtpReceiver receiver({.telephone_event_payload_type = 101});
  for (std::span input(data, size); !input.empty();) {
    const auto piece = input.subspan(1, std::min<size_t>(input[0], input.size() - 1));
    const std::vector<uint8_t> datagram(piece.begin(), piece.end());
    input = input.subspan(1 + piece.size());

    if (receiver.receive(datagram, {}) && !RtpPacket::parse(datagram)) std::abort();
    // A tick for each datagram: once the stream has begun, every tick gives exactly one frame.
    if (const auto frame = receiver.take_frame(); frame && frame->size() != frame_samples) std::abort();
    receiver.take_event();
    if (receiver.take_lost() > 0x8000) std::abort();
  }
  return 0;
}
