#include "runtime/spawn.h"

#include <algorithm>

#include "runtime/prune.h"

namespace kelvaron::runtime {

std::shared_ptr<detail::TaskState> detail::start_task(Loop& loop, Task<> body) {
  auto state = std::make_shared<TaskState>(loop, std::move(body));
  state->wake();
  return state;
}

void TaskGroup::add(AbortHandle task) {
  append_pruning(*tasks_.lock(), std::move(task), std::mem_fn(&AbortHandle::is_finished));
}

void TaskGroup::abort_all() const {
  for (const AbortHandle& task : tasks_.copy()) task.abort();
}

Task<> TaskGroup::join_all() const {
  while (const AbortHandle task = any_running()) co_await task.ended();
}

AbortHandle TaskGroup::any_running() const {
  const auto tasks = tasks_.lock();
  const auto running = std::ranges::find_if_not(*tasks, &AbortHandle::is_finished);
  return running != tasks->end() ? *running : AbortHandle();
}

}  // namespace kelvaron::runtime
