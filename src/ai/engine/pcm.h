#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "media/audio_frame.h"

// Audio as the services carry it inside JSON: 16-bit samples, low byte first, in base64.

namespace kelvaron::ai {

/// The encoded samples between two fixed texts, with one allocation.
[[nodiscard]] std::string audio_message(std::string_view head, std::span<const int16_t> samples,
                                        base::Base64Alphabet alphabet, std::string_view tail);

/// Nothing unless the text is strict base64 in the standard alphabet. A last odd byte is dropped.
[[nodiscard]] std::optional<media::AudioFrame> decode_inline_audio(std::string_view text);

}  // namespace kelvaron::ai
