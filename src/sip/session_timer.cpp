#include "sip/session_timer.h"

#include "base/log.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::session_timer";
constexpr Duration longest_grace = 32s;

}  // namespace

runtime::Flag SessionTimer::start(std::string call_id, uint64_t interval_secs, runtime::Notify refresh,
                                  runtime::CancellationToken cancel) {
  const Duration interval = std::min(base::saturating_seconds(interval_secs), Duration::max() - longest_grace);
  const Duration limit = interval + std::min(interval / 3, longest_grace);
  runtime::Flag expired;
  runtime::spawn(run(std::move(call_id), limit, std::move(refresh), std::move(cancel), expired));
  return expired;
}

Task<> SessionTimer::run(std::string call_id, Duration limit, runtime::Notify refresh,
                         runtime::CancellationToken cancel, runtime::Flag expired) {
  while (const auto event = co_await runtime::timeout(limit, runtime::select(refresh.notified(), cancel.cancelled()))) {
    if (std::holds_alternative<runtime::Cancelled>(*event)) {
      LOG_DEBUG(log_target, "session timer cancelled (call ended)", {"call_id", call_id});
      co_return;
    }
    LOG_DEBUG(log_target, "session refreshed; rearming deadline", {"call_id", call_id});
  }
  LOG_WARN(log_target, "session timer expired without refresh; signalling BYE", {"call_id", call_id});
  expired.set();
}

}  // namespace kelvaron::sip
