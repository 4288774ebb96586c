#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "store/db/db_job.h"

namespace kelvaron::store {

/// The line of jobs before the database thread. The first `capacity` places are the queue. A job that may wait for room
/// stands in line behind them and moves up as they empty, so jobs that came later cannot starve it.
class JobQueue {
 public:
  enum class WhenFull { Refuse, Wait };
  using Ticket = uint64_t;

  explicit JobQueue(size_t capacity) : capacity_(capacity) {}

  /// Nothing when the job is refused.
  std::optional<Ticket> submit(DbJob job, WhenFull when_full);

  /// Drops the job if it is still waiting for room, and says whether it did.
  bool withdraw(Ticket ticket);

  /// Blocks for one job, and takes with it those that are already there. Empty once closed and drained.
  std::vector<DbJob> take_batch(size_t limit);

  void close();

 private:
  struct Entry {
    Ticket ticket;
    DbJob job;
  };

  void publish_depth() const;

  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> line_;
  Ticket next_ticket_ = 0;
  bool closed_ = false;
};

}  // namespace kelvaron::store
