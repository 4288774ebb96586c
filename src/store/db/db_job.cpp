#include "store/db/db_job.h"

#include "base/log.h"
#include "base/time.h"
#include "core/call_stats.h"
#include "store/db/savepoint.h"

namespace kelvaron::store {
namespace {

using Clock = std::chrono::steady_clock;
using Jobs = std::span<DbJob>;
using core::CallStats;

struct Outcome {
  Instant started_at;
  CallResult<> result;
};

void answer(DbJob& job, Outcome outcome) {
  CallStats::global().record_db_queue_wait(base::whole_millis(outcome.started_at - job.enqueued_at));
  CallStats::global().record_db_exec(base::whole_millis(Clock::now() - outcome.started_at));
  job.reply.send(std::move(outcome.result));
}

void refuse_all(Jobs jobs, std::span<const Outcome> outcomes, const CallError& error) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    answer(jobs[i], {i < outcomes.size() ? outcomes[i].started_at : Clock::now(), fail(error)});
  }
}

// Returns whether the job threw.
bool run_caught(Connection& connection, DbJob& job, Outcome& outcome) {
  try {
    outcome.result = job.run(connection);
    return false;
  } catch (...) {
    outcome.result = fail(CallError::storage("db job panicked"));
    return true;
  }
}

void run_alone(Connection& connection, DbJob& job) {
  Outcome outcome{Clock::now()};
  if (run_caught(connection, job, outcome)) LOG_ERROR(db_log_target, "db job panicked; db thread survives");
  answer(job, std::move(outcome));
}

// Fails when a savepoint statement does, after which nothing in the transaction can be trusted.
Result<> run_isolated(Connection& connection, DbJob& job, Outcome& outcome) {
  const auto broken = [](std::string_view action, const SqliteError& error) {
    return fail(base::Error(fmt::format("failed to {} savepoint: {}", action, error)));
  };
  auto savepoint = SavepointGuard::begin(connection, "kelvaron_group_job");
  if (!savepoint) return broken("create", savepoint.error());
  const bool threw = run_caught(connection, job, outcome);
  if (threw) LOG_ERROR(db_log_target, "db job panicked inside group commit");
  if (outcome.result) {
    if (const auto released = savepoint->release(); !released) return broken("release", released.error());
  } else if (const auto undone = savepoint->rollback(); !undone) {
    return broken(threw ? "rollback panicked job" : "rollback", undone.error());
  }
  return {};
}

// Rolls the group back, and gives the error for its jobs.
CallError abandon_group(Connection& connection, std::string_view failed_step, std::string text) {
  CallStats::global().db_group_commit_failures.add();
  if (const auto undone = connection.execute("ROLLBACK"); !undone) {
    LOG_ERROR(db_log_target, fmt::format("db group commit rollback failed after {} failure", failed_step),
              {"error", undone.error()});
    text += "; outer rollback also failed";
  }
  return CallError::storage(std::move(text));
}

void commit_group(Connection& connection, std::span<Outcome> outcomes) {
  const auto committed = connection.execute("COMMIT");
  if (committed) {
    CallStats::global().db_group_commits.add();
    CallStats::global().db_group_commit_jobs.add(outcomes.size());
    return;
  }
  const CallError error =
      abandon_group(connection, "commit", fmt::format("transaction commit failed: {}", committed.error()));
  for (Outcome& outcome : outcomes) {
    if (outcome.result) outcome.result = fail(error);
  }
}

void run_group(Connection& connection, Jobs jobs) {
  if (const auto begun = connection.execute("BEGIN"); !begun) {
    LOG_ERROR(db_log_target, "db group commit begin failed", {"error", begun.error()});
    CallStats::global().db_group_commit_failures.add();
    refuse_all(jobs, {}, CallError::storage(fmt::format("database transaction failed to start: {}", begun.error())));
    return;
  }
  std::vector<Outcome> outcomes;
  for (DbJob& job : jobs) {
    outcomes.push_back({Clock::now()});
    if (const auto isolated = run_isolated(connection, job, outcomes.back()); !isolated) {
      refuse_all(jobs, outcomes, abandon_group(connection, "savepoint", isolated.error().to_string()));
      return;
    }
  }
  commit_group(connection, outcomes);
  for (size_t i = 0; i < jobs.size(); ++i) answer(jobs[i], std::move(outcomes[i]));
}

}  // namespace

void run_batch(Connection& connection, Jobs jobs) {
  if (jobs.size() == 1) {
    run_alone(connection, jobs.front());
  } else {
    run_group(connection, jobs);
  }
}

}  // namespace kelvaron::store
