#include "ai/engine/pcm.h"

#include <bit>
#include <cstring>

namespace kelvaron::ai {

static_assert(std::endian::native == std::endian::little, "samples go on the wire as they lie in memory");

std::string audio_message(std::string_view head, std::span<const int16_t> samples, base::Base64Alphabet alphabet,
                          std::string_view tail) {
  std::string message;
  message.reserve(head.size() + (samples.size_bytes() + 2) / 3 * 4 + tail.size());
  message += head;
  base::append_base64(message, {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()}, alphabet);
  message += tail;
  return message;
}

std::optional<media::AudioFrame> decode_inline_audio(std::string_view text) {
  const auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  media::AudioFrame samples(bytes->size() / sizeof(int16_t));
  if (!samples.empty()) std::memcpy(samples.data(), bytes->data(), samples.size() * sizeof(int16_t));
  return samples;
}

}  // namespace kelvaron::ai
