#pragma once

#include "core/config_loader.h"

namespace kelvaron::firewall {

/// The guard drops all UDP to the closed ports of its range, whoever it was for. Warns when that hits the SIP port, or
/// ports that the kernel hands to any client (DNS look-ups among them). Reads /proc.
void warn_of_overlaps(core::PortRange guarded, uint16_t sip_port);

}  // namespace kelvaron::firewall
