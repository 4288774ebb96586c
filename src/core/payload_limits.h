#pragma once

#include <cstddef>

#include "core/config.h"

namespace kelvaron::core {

/// What a call request may hold. Lengths are in bytes, and a value at its limit passes.
struct PayloadLimits {
  size_t objectives_len = 8192;
  size_t first_message_len = 4096;
  size_t url_len = 2048;
  size_t short_field_len = 256;
  size_t proxy_tools = 256;  ///< Entries.

  bool operator==(const PayloadLimits&) const = default;
};

/// Takes each limit from the configuration, else from its KELVARON_MAX_ variable, else the default. 0 is "not given".
[[nodiscard]] PayloadLimits resolve_payload_limits(const PayloadLimitsOverride& configured);

}  // namespace kelvaron::core
