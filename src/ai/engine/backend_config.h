#pragma once

#include <optional>
#include <string>

#include "base/text.h"
#include "base/time.h"

namespace kelvaron::ai {

/// The settings that every service has.
struct BackendConfig {
  /// An absent or empty model changes nothing.
  template <class Self>
  [[nodiscard]] Self with_model(this Self self, const std::optional<std::string>& name) {
    if (name && !name->empty()) self.model = *name;
    return self;
  }

  /// An absent or blank URL changes nothing.
  template <class Self>
  [[nodiscard]] Self with_endpoint_override(this Self self, const std::optional<std::string>& url) {
    if (auto trimmed = base::non_blank(url)) self.endpoint_override = std::move(trimmed);
    return self;
  }

  std::string api_key;
  std::string model;
  std::optional<std::string> endpoint_override;  ///< The whole URL of a stand-in for the service. It is given no key.
  Duration silence_nudge = 10s;                  ///< Zero: no nudges.
  Duration silence_hangup = 30s;
  uint8_t max_nudges = 2;
  Duration tool_timeout = 10s;
  Duration connect_timeout = 10s;
  uint64_t ttft_threshold_ms = 1500;  ///< First agent audio that takes longer is logged as a warning.
};

}  // namespace kelvaron::ai
