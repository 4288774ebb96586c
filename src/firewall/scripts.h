#pragma once

#include <cstdint>
#include <span>
#include <string>

// What is written to nftables. Each script is applied as one transaction, so no packet meets a half-made state.

namespace kelvaron::firewall {

/// Installs the guard of a port range with no port open, over one that an earlier run may have left.
[[nodiscard]] std::string nft_setup_script(uint16_t start, uint16_t end);

/// Makes these the only open ports. Each closes by itself after the time-out, should the daemon die.
[[nodiscard]] std::string nft_resync_script(std::span<const uint16_t> ports, uint64_t timeout_secs);

/// Closes every port and leaves the guard in place.
[[nodiscard]] std::string nft_flush_script();

}  // namespace kelvaron::firewall
