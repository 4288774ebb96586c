#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "sip/endpoint_status.h"

namespace kelvaron::httpd {

struct RegistrationCount {
  std::string_view state;
  uint64_t endpoints;
};

/// Every state, even one that no endpoint is in.
[[nodiscard]] inline std::vector<RegistrationCount> count_registrations(std::span<const sip::EndpointStatus> statuses) {
  std::vector<RegistrationCount> counts;
  for (const std::string_view state : {"registered", "rejected", "connecting", "none"}) {
    counts.emplace_back(state, std::ranges::count(statuses, state, &sip::EndpointStatus::registration_label));
  }
  return counts;
}

}  // namespace kelvaron::httpd
