#include "sip/dialog_state.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace kelvaron::sip {

std::string_view to_string(Termination::Reason reason) {
  constexpr std::array names{"Timeout", "Cancelled", "Refused", "LocalBye", "RemoteBye"};
  return names.at(std::to_underlying(reason));
}

std::string_view to_string(DialogState::Kind kind) {
  constexpr std::array names{"Calling", "Trying", "Early",   "Confirmed", "Updated",
                             "Notify",  "Info",   "Options", "Terminated"};
  return names.at(std::to_underlying(kind));
}

std::string DialogState::to_string() const {
  if (termination.status) return fmt::format("{}({} {})", kind, termination.reason, *termination.status);
  if (kind == Kind::Terminated) return fmt::format("{}({})", kind, termination.reason);
  return status != 0 ? fmt::format("{}({})", kind, status) : fmt::format("{}", kind);
}

}  // namespace kelvaron::sip
