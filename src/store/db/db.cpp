#include "store/db/db.h"

#include "core/call_stats.h"
#include "runtime/blocking.h"
#include "store/db/job_queue.h"
#include "store/db/schema.h"
#include "store/worker_thread.h"

namespace kelvaron::store {
namespace {

constexpr size_t max_group_size = 32;

void db_worker_loop(Connection connection, JobQueue& queue) {
  for (;;) {
    std::vector<DbJob> batch = queue.take_batch(max_group_size);
    if (batch.empty()) return;
    run_batch(connection, batch);
  }
}

auto refuse_as_busy() {
  core::CallStats::global().db_busy_rejections.add();
  return fail(CallError::db_busy());
}

}  // namespace

struct Db::Thread {
  Thread(std::shared_ptr<JobQueue> jobs, WorkerThread thread) : queue(std::move(jobs)), worker(std::move(thread)) {}
  ~Thread() { queue->close(); }

  std::shared_ptr<JobQueue> queue;
  WorkerThread worker;
};

Db::Reply<Db> Db::open(std::filesystem::path path) {
  return runtime::run_blocking([path = std::move(path)]() -> CallResult<Db> {
    TRY_ASSIGN(Connection connection, Connection::open(path));
    return migrate_and_spawn(std::move(connection));
  });
}

CallResult<Db> Db::migrate_and_spawn(Connection connection) {
  TRY(migrate(connection));
  auto queue = std::make_shared<JobQueue>(queue_capacity);
  auto worker = WorkerThread::start(
      "kelvaron-db", "the database's thread",
      [connection = std::move(connection), queue]() mutable { db_worker_loop(std::move(connection), *queue); });
  if (!worker) return fail(CallError::storage(fmt::format("failed to spawn db thread: {}", worker.error())));
  return Db(std::make_shared<Thread>(std::move(queue), *std::move(worker)));
}

Db Db::waiting_for_room(Duration limit) const {
  Db db = *this;
  db.wait_for_room_ = limit;
  return db;
}

Db::Reply<> Db::submit(Work<void> work) const {
  auto [reply, answer] = runtime::oneshot<CallResult<>>();
  const auto when_full = wait_for_room_ ? JobQueue::WhenFull::Wait : JobQueue::WhenFull::Refuse;
  const auto ticket = thread_->queue->submit({std::move(work), std::move(reply)}, when_full);
  if (!ticket) co_return refuse_as_busy();

  std::optional<Instant> deadline;
  if (wait_for_room_) deadline = runtime::deadline_after(*wait_for_room_);
  auto answered = co_await runtime::timeout_at(deadline, answer.recv());
  if (!answered) {
    if (thread_->queue->withdraw(*ticket)) co_return refuse_as_busy();
    answered.emplace(co_await answer.recv());
  }
  co_return answered->value_or(fail(CallError::storage("db worker dropped the response")));
}

Db::Reply<> Db::ping() const {
  return call([](Connection& connection) -> CallResult<> {
    TRY(connection.query_integer("SELECT 1"));
    return {};
  });
}

}  // namespace kelvaron::store
