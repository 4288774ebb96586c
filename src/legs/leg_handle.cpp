#include "legs/leg_handle.h"

namespace kelvaron::legs {

Task<> hang_up(sip::DialogHandle dialog, std::string call_id, base::LogLevel level, std::string_view log_target,
               std::string_view on_failure) {
  if (const auto ended = co_await dialog.hangup(); !ended) {
    LOG_AT(level, log_target, on_failure, {"call_id", call_id}, {"error", ended.error()});
  }
}

}  // namespace kelvaron::legs
