#include "firewall/overlap.h"

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvaron::firewall {
namespace {

using core::PortRange;

constexpr std::string_view log_target = "kelvaron_firewall::service";

/// A setting of the kernel that lists ports and ranges between commas. Empty when it cannot be read.
std::vector<PortRange> read_port_setting(const std::string& name, char range_separator) {
  const std::string text = base::read_file("/proc/sys/net/ipv4/" + name).value_or("");
  std::vector<PortRange> ranges;
  for (const std::string_view item : base::split(base::trim(text), ',')) {
    const auto [first, last] = base::split_once(item, range_separator).value_or(std::pair(item, item));
    const auto start = base::parse_integer<uint16_t>(first);
    const auto end = base::parse_integer<uint16_t>(last);
    if (start && end) ranges.push_back({*start, *end});
  }
  return ranges;
}

/// The kernel lists adjoining reservations as one, so a run of ports is reserved only if a single entry holds it.
bool is_reserved(PortRange ports) {
  return std::ranges::any_of(read_port_setting("ip_local_reserved_ports", '-'), [&](PortRange reserved) {
    return reserved.contains(ports.start) && reserved.contains(ports.end);
  });
}

std::string range_text(PortRange range) {
  return fmt::format("{}-{}", range.start, range.end);
}

}  // namespace

void warn_of_overlaps(PortRange guarded, uint16_t sip_port) {
  for (const PortRange ephemeral : read_port_setting("ip_local_port_range", '\t')) {
    const PortRange shared{std::max(guarded.start, ephemeral.start), std::min(guarded.end, ephemeral.end)};
    if (shared.start > shared.end || is_reserved(shared)) continue;
    LOG_WARN(log_target,
             "the RTP range overlaps the kernel's ephemeral ports, so the firewall will drop replies to DNS and other "
             "UDP clients; add the range to net.ipv4.ip_local_reserved_ports or choose another daemon.rtp_port_range",
             {"rtp_range", range_text(guarded)}, {"ephemeral_range", range_text(ephemeral)});
  }
  if (sip_port != 0 && guarded.contains(sip_port)) {
    LOG_WARN(log_target,
             "the RTP range holds the SIP port, so the firewall will drop all SIP; choose another "
             "daemon.rtp_port_range or daemon.sip_port",
             {"rtp_range", range_text(guarded)}, {"sip_port", sip_port});
  }
}

}  // namespace kelvaron::firewall
