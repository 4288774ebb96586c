#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvaron::sip {

/// The status of a response carried as a message fragment (RFC 3420), as a NOTIFY of a transfer carries the progress of
/// the new call (RFC 3515 §2.4.5). Nothing unless the body starts with a status line.
[[nodiscard]] std::optional<uint16_t> sipfrag_status(std::string_view body);

}  // namespace kelvaron::sip
