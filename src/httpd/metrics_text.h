#pragma once

#include <string>
#include <vector>

#include "core/stats_snapshot.h"
#include "httpd/registration_counts.h"
#include "sip/counters.h"

namespace kelvaron::httpd {

/// The statistics of the process, and what a scrape adds to them from elsewhere.
struct Figures : core::StatsSnapshot {
  uint64_t active_calls = 0;
  uint64_t max_concurrent_calls = 0;
  uint64_t concurrency_rejections = 0;
  std::vector<RegistrationCount> registrations;
  uint64_t rtp_ports_available = 0;  ///< Pairs of ports, one a call.
  uint64_t rtp_ports_total = 0;      ///< Pairs too.
  uint64_t open_fds = 0;
  uint64_t rss_bytes = 0;
};

/// In the Prometheus text format, version 0.0.4.
[[nodiscard]] std::string write_metrics(const Figures& figures, const sip::SipCounters& sip);

}  // namespace kelvaron::httpd
