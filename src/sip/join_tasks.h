#pragma once

#include <vector>

#include "runtime/select.h"
#include "runtime/spawn.h"

namespace kelvaron::sip {

/// Waits for the tasks for at most `budget`, then aborts those that still run without waiting for that to take effect.
inline Task<> join_tasks_with_deadline(std::vector<runtime::ScopedTask> tasks, Duration budget) {
  const Instant deadline = runtime::deadline_after(budget);
  for (const runtime::ScopedTask& task : tasks) co_await runtime::timeout_at(deadline, task.ended());
}

}  // namespace kelvaron::sip
