#pragma once

#include <functional>

#include "net/http_client.h"
#include "runtime/cancellation.h"
#include "store/outbox/callback_journal.h"

namespace kelvaron::store {

/// Once a second, while `is_ready` holds, posts the callbacks that are due, one after the other. One that fails is
/// tried again with a growing delay, and given up at its tenth failure. `stop` is heeded between passes.
Task<> outbox_worker(CallbackJournal journal, std::function<bool()> is_ready, net::HttpClient client,
                     runtime::CancellationToken stop);

}  // namespace kelvaron::store
