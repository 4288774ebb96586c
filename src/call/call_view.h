#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "call/call_projection.h"

namespace kelvaron::call {

struct AttemptView {
  int64_t attempt_number = 0;
  std::string at;
  std::optional<std::string> result;
  int64_t duration_seconds = 0;
  std::optional<int64_t> sip_final_code;

  static const base::JsonRecord& json_record();
};

/// The body of GET /calls/{id}.
struct CallView {
  static CallView of(const CallEntry& entry);

  std::string call_id;
  std::string status;
  std::string direction;
  std::string trunk;
  std::string destination;
  std::vector<AttemptView> attempts;

  static const base::JsonRecord& json_record();
};

}  // namespace kelvaron::call
