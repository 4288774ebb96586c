#pragma once

#include <optional>
#include <string_view>

namespace kelvaron::sip {

/// The key that an INFO request reports as pressed, in either of the two bodies that phones send: application/dtmf
/// (the key alone) and application/dtmf-relay (a "Signal=" line). One of 0 to 9, *, # or A to D; nothing for any
/// other body.
[[nodiscard]] std::optional<char> info_key_press(std::string_view content_type, std::string_view body);

}  // namespace kelvaron::sip
