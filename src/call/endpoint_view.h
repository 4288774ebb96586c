#pragma once

#include <optional>
#include <string>

#include "base/json_record.h"
#include "sip/endpoint_status.h"

namespace kelvaron::call {

/// A trunk endpoint as the API shows it. What is absent is left out of the JSON.
struct EndpointView {
  static EndpointView from_runtime(const sip::EndpointStatus& status, size_t calls_in_progress);

  std::string name;
  std::string number;
  std::string host;
  bool registers = true;
  std::string source;
  bool active = true;
  std::string registration;
  std::optional<uint16_t> registration_code;
  std::optional<uint64_t> registration_expires_in;
  std::string liveness;
  std::optional<uint64_t> last_options_rtt_ms;
  std::optional<std::string> last_seen;
  size_t calls_in_progress = 0;

  static const base::JsonRecord& json_record();
};

}  // namespace kelvaron::call
