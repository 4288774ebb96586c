#pragma once

#include <cstdint>

namespace kelvaron::httpd {

struct ProcessSample {
  uint64_t open_fds = 0;
  uint64_t rss_bytes = 0;
};

/// What cannot be read from /proc is 0. Blocks.
[[nodiscard]] ProcessSample sample_process();

}  // namespace kelvaron::httpd
