#include "sip/events.h"

#include <array>

namespace kelvaron::sip {

std::string_view to_string(CallEndReason reason) {
  constexpr std::array names{"RemoteBye", "Cancelled", "Timeout", "Declined", "Other"};
  return names.at(std::to_underlying(reason));
}

std::string_view to_string(LegCause cause) {
  constexpr std::array labels{"answered", "busy", "no_answer", "rejected", "failed"};
  return labels.at(std::to_underlying(cause));
}

}  // namespace kelvaron::sip
