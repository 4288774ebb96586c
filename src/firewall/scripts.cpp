#include "firewall/scripts.h"

#include <fmt/format.h>

#include <vector>

namespace kelvaron::firewall {

std::string nft_setup_script(uint16_t start, uint16_t end) {
  return fmt::format(
      "add table inet kelvaron\n"
      "add set inet kelvaron active_ports {{ type inet_service; flags timeout; }}\n"
      "flush set inet kelvaron active_ports\n"
      "add chain inet kelvaron rtp_guard {{ type filter hook input priority filter - 10; policy accept; }}\n"
      "flush chain inet kelvaron rtp_guard\n"
      "add rule inet kelvaron rtp_guard udp dport @active_ports return\n"
      "add rule inet kelvaron rtp_guard udp dport {}-{} drop\n",
      start, end);
}

std::string nft_resync_script(std::span<const uint16_t> ports, uint64_t timeout_secs) {
  if (ports.empty()) return nft_flush_script();
  std::vector<std::string> elements;
  for (const uint16_t port : ports) elements.push_back(fmt::format("{} timeout {}s", port, timeout_secs));
  return fmt::format("{}add element inet kelvaron active_ports {{ {} }}\n", nft_flush_script(),
                     fmt::join(elements, ", "));
}

std::string nft_flush_script() {
  return "flush set inet kelvaron active_ports\n";
}

}  // namespace kelvaron::firewall
