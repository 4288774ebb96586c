#include "legs/leg_handle.h"

#include "runtime/select.h"
#include "runtime/spawn.h"

namespace kelvaron::legs {
namespace {

Task<> await_dialog_end(sip::DialogHandle dialog, std::string call_id, base::LogLevel level,
                        std::string_view log_target, std::string_view on_failure) {
  if (const auto ended = co_await dialog.hangup(); !ended) {
    LOG_AT(level, log_target, on_failure, {"call_id", call_id}, {"error", ended.error()});
  }
}

}  // namespace

Task<> hang_up(sip::DialogHandle dialog, std::string call_id, base::LogLevel level, std::string_view log_target,
               std::string_view on_failure) {
  const runtime::CancellationToken over = dialog.over();
  const auto ending =
      runtime::spawn(await_dialog_end(std::move(dialog), std::move(call_id), level, log_target, on_failure));
  // The dialog's end comes with or after the call's, unless the stack has gone and neither will come.
  co_await runtime::select(over.cancelled(), ending.ended());
}

}  // namespace kelvaron::legs
