#include "store/db/job_queue.h"

#include <algorithm>

#include "core/call_stats.h"

namespace kelvaron::store {

std::optional<JobQueue::Ticket> JobQueue::submit(DbJob job, WhenFull when_full) {
  const std::lock_guard lock(mutex_);
  if (line_.size() >= capacity_ && when_full == WhenFull::Refuse) return std::nullopt;
  line_.push_back({next_ticket_, std::move(job)});
  publish_depth();
  changed_.notify_one();
  return next_ticket_++;
}

bool JobQueue::withdraw(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  const auto waiting = line_.begin() + std::min(capacity_, line_.size());
  const auto entry = std::ranges::find(waiting, line_.end(), ticket, &Entry::ticket);
  if (entry == line_.end()) return false;
  line_.erase(entry);
  return true;
}

std::vector<DbJob> JobQueue::take_batch(size_t limit) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !line_.empty(); });
  std::vector<DbJob> batch;
  for (; batch.size() < limit && !line_.empty(); line_.pop_front()) batch.push_back(std::move(line_.front().job));
  publish_depth();
  return batch;
}

void JobQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_one();
}

void JobQueue::publish_depth() const {
  core::CallStats::global().set_db_queue_depth(std::min(capacity_, line_.size()));
}

}  // namespace kelvaron::store
