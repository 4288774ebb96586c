#pragma once

#include <string>

#include "runtime/cancellation.h"
#include "runtime/task.h"
#include "sip/stack/session_expires.h"

namespace kelvaron::sip {

/// Watches that the peer keeps refreshing a session (RFC 4028 §10). We never refresh one ourselves.
class SessionTimer {
 public:
  /// Starts the watch on the caller's loop, with the dialog's `refreshed` and `ended`. The flag is set when the
  /// interval and a grace period pass without a refresh; hanging up is then the caller's job.
  [[nodiscard]] static runtime::Flag start(std::string call_id, uint64_t interval_secs, runtime::Notify refresh,
                                           runtime::CancellationToken cancel);

 private:
  static Task<> run(std::string call_id, Duration limit, runtime::Notify refresh, runtime::CancellationToken cancel,
                    runtime::Flag expired);
};

}  // namespace kelvaron::sip
