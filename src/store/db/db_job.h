#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "runtime/oneshot.h"
#include "store/db/connection.h"

namespace kelvaron::store {

/// Work for the database thread. It is run at most once, and answered once: after its transaction has ended, so that
/// nobody hears of a success that is not durable.
struct DbJob {
  std::move_only_function<CallResult<>(Connection&)> run;
  runtime::OneshotSender<CallResult<>> reply;
  Instant enqueued_at = std::chrono::steady_clock::now();  ///< Real time, as is all that is measured of the disk.
};

/// Runs and answers the jobs in order. Several share one transaction, and so one disk sync; each has a savepoint of its
/// own, so that one that fails spoils no other.
void run_batch(Connection& connection, std::span<DbJob> jobs);

}  // namespace kelvaron::store
