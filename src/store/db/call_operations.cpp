// The operations of Db on calls and their attempts.

#include "store/db/db.h"
#include "store/db/row_columns.h"
#include "store/db/savepoint.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

CallResult<NewAttempt> open_attempt(Connection& sql, const std::string& call_id, const std::string& now) {
  TRY_ASSIGN(const int64_t number,
             sql.query_integer("SELECT COALESCE(MAX(attempt_number),0)+1 FROM attempts WHERE call_id=?1", call_id));
  TRY(sql.execute("INSERT INTO attempts (call_id, attempt_number, started_at, duration_seconds) VALUES (?1,?2,?3,0)",
                  call_id, number, now));
  return NewAttempt{sql.last_insert_rowid(), number, now};
}

SqliteResult<> close_attempt(Connection& sql, const std::string& call_id, const FinalizeAttempt& attempt,
                             const std::string& now) {
  if (const auto* known = std::get_if<AttemptById>(&attempt)) {
    return sql.execute("UPDATE attempts SET ended_at=?2, result=?3, duration_seconds=?4, sip_final_code=?5 WHERE id=?1",
                       known->id, now, known->result, known->talk_time, known->sip_code);
  }
  if (const auto* open = std::get_if<CloseOpenAttempt>(&attempt)) {
    return sql.execute(
        "UPDATE attempts SET ended_at=?2, result=?3, duration_seconds=0 WHERE call_id=?1 AND ended_at IS NULL", call_id,
        now, open->result);
  }
  return {};
}

CallResult<> update_call_status(Connection& sql, const std::string& call_id, const std::string& status,
                                const std::string& now) {
  TRY(sql.execute("UPDATE calls SET status = ?2, updated_at = ?3 WHERE call_id = ?1", call_id, status, now));
  if (sql.changes() == 0) return fail(CallError::not_found(call_id));
  return {};
}

// A call's other rows go first, because they refer to it. The calls table is scanned once, for their ids; the rest
// goes by key, so that a day's purge among months of calls holds the database thread for the day alone.
CallResult<PurgeCounts> purge(Connection& sql, const std::string& cutoff) {
  struct Purgeable {
    std::string call_id;
  };
  TRY_ASSIGN(const auto calls, sql.query_rows<Purgeable>(
                                   "SELECT call_id FROM calls WHERE status IN ('completed','failed','cancelled') "
                                   "AND updated_at < ?1 AND call_id NOT IN (SELECT call_id FROM recordings)",
                                   [](Purgeable& call) { return std::tie(call.call_id); }, cutoff));
  uint64_t calls_deleted = 0;
  for (const Purgeable& call : calls) {
    TRY(sql.execute("DELETE FROM cdr WHERE call_id = ?1", call.call_id));
    TRY(sql.execute("DELETE FROM attempts WHERE call_id = ?1", call.call_id));
    TRY(sql.execute("DELETE FROM callback_outbox WHERE call_id = ?1", call.call_id));
    TRY(sql.execute("DELETE FROM calls WHERE call_id = ?1", call.call_id));
    calls_deleted += sql.changes();
  }
  TRY(sql.execute("DELETE FROM callback_outbox WHERE status IN ('delivered','dead') AND updated_at < ?1", cutoff));
  return PurgeCounts{calls_deleted, sql.changes()};
}

// The queries that read calls and attempts whole. Each lives as long as the program, since a query may run on the
// database thread after its caller has returned.
const std::string unfinished_calls =
    select_calls + "WHERE status NOT IN ('completed','failed','cancelled') ORDER BY created_at ASC";
const std::string one_call = select_calls + "WHERE call_id = ?1";
const std::string attempts_of_unfinished_calls =
    select_attempts +
    "WHERE call_id IN (SELECT call_id FROM calls WHERE status NOT IN ('completed','failed','cancelled')) "
    "ORDER BY attempt_number ASC";
const std::string attempts_of_one_call = select_attempts + "WHERE call_id = ?1 ORDER BY attempt_number ASC";

SqliteResult<std::optional<CallWithAttempts>> read_call(Connection& sql, const std::string& call_id) {
  TRY_ASSIGN(auto row, sql.query_rows<CallRow>(one_call, call_columns, call_id));
  if (row.empty()) return std::nullopt;
  TRY_ASSIGN(auto attempts, sql.query_rows<AttemptRow>(attempts_of_one_call, attempt_columns, call_id));
  return CallWithAttempts{std::move(row.front()), std::move(attempts)};
}

auto legacy_cdr_columns(Cdr& cdr) {
  return std::tie(cdr.call_id, cdr.direction, cdr.trunk, cdr.destination, cdr.caller_id, cdr.agent_id, cdr.setup_time,
                  cdr.answer_time, cdr.end_time, cdr.pdd_ms, cdr.ring_secs, cdr.duration_secs, cdr.billsec,
                  cdr.answered, cdr.disposition, cdr.sip_code, cdr.released_by, cdr.codec, cdr.rtp_in_packets,
                  cdr.rtp_out_packets, cdr.ttft_ms, cdr.backend, cdr.model);
}

auto legacy_callback_columns(CallbackOutboxRow& row) {
  return std::tie(row.call_id, row.url, row.payload, row.status, row.attempts, row.next_retry_at, row.last_error,
                  row.created_at, row.updated_at);
}

constexpr std::string_view one_legacy_cdr =
    "SELECT call_id, direction, trunk, destination, caller_id, agent_id, setup_time, answer_time, end_time, pdd_ms, "
    "ring_secs, duration_secs, billsec, answered, disposition, sip_code, released_by, codec, rtp_in_packets, "
    "rtp_out_packets, ttft_ms, backend, model FROM cdr WHERE rowid = ?1";
constexpr std::string_view one_legacy_callback =
    "SELECT call_id, url, payload, status, attempts, next_retry_at, last_error, created_at, updated_at "
    "FROM callback_outbox WHERE rowid = ?1";

// The rows that `wanted` picks from the keys of a table too large to hold, in the order of the keys: the keys go by
// one at a time, and only a picked row is read whole, by its rowid.
template <class Row, class Key, class KeyColumns, class Wanted, class Columns>
CallResult<std::vector<Row>> picked_rows(Connection& sql, std::string_view keys, KeyColumns key_columns, Wanted wanted,
                                         std::string_view one_row, Columns columns) {
  std::vector<Row> rows;
  TRY(sql.for_each_row<Key>(keys, key_columns, [&](const Key& key) -> SqliteResult<> {
    if (!wanted(key)) return {};
    TRY_ASSIGN(auto row, sql.query_rows<Row>(one_row, columns, key.rowid));
    std::ranges::move(row, std::back_inserter(rows));
    return {};
  }));
  return rows;
}

CallResult<> insert_row(Connection& sql, CallRow& row) {
  const auto inserted = sql.execute_with(
      "INSERT INTO calls (call_id, direction, trunk, destination, caller_id, agent_id, status, callback_url, "
      "recording, payload, next_attempt_at, created_at, updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      call_columns(row));
  return duplicate_on_conflict(inserted, row.call_id);
}

}  // namespace

Db::Reply<> Db::insert_call(CallRow row) const {
  return call([row = std::move(row)](Connection& sql) mutable { return insert_row(sql, row); });
}

Db::Reply<NewAttempt> Db::claim_inbound_call(CallRow row) const {
  return call<NewAttempt>([row = std::move(row), now = now_timestamp()](Connection& sql) mutable {
    return in_savepoint(sql, [&]() -> CallResult<NewAttempt> {
      TRY(insert_row(sql, row));
      return open_attempt(sql, row.call_id, now);
    });
  });
}

Db::Reply<bool> Db::withdraw_call(std::string call_id) const {
  return call<bool>([call_id = std::move(call_id)](Connection& sql) {
    return in_savepoint(sql, [&]() -> CallResult<bool> {
      TRY(
          sql.execute("DELETE FROM attempts WHERE call_id IN "
                      "(SELECT call_id FROM calls WHERE call_id=?1 AND status='in_progress')",
                      call_id));
      TRY(sql.execute("DELETE FROM calls WHERE call_id=?1 AND status='in_progress'", call_id));
      return sql.changes() == 1;
    });
  });
}

Db::Reply<std::optional<CallWithAttempts>> Db::cancel_queued_call(std::string call_id) const {
  return call<std::optional<CallWithAttempts>>([call_id = std::move(call_id), now = now_timestamp()](Connection& sql) {
    return in_savepoint(sql, [&]() -> CallResult<std::optional<CallWithAttempts>> {
      TRY(sql.execute("UPDATE calls SET status='cancelled', updated_at=?2 WHERE call_id=?1 AND status='queued'",
                      call_id, now));
      if (sql.changes() != 1) return std::nullopt;
      TRY_ASSIGN(auto cancelled, read_call(sql, call_id));
      return cancelled;
    });
  });
}

Db::Reply<std::optional<NewAttempt>> Db::claim_queued_attempt(std::string call_id) const {
  return call<std::optional<NewAttempt>>([call_id = std::move(call_id), now = now_timestamp()](Connection& sql) {
    return in_savepoint(sql, [&]() -> CallResult<std::optional<NewAttempt>> {
      TRY(sql.execute("UPDATE calls SET status='in_progress', updated_at=?2 WHERE call_id=?1 AND status='queued'",
                      call_id, now));
      if (sql.changes() != 1) return std::nullopt;
      return open_attempt(sql, call_id, now);
    });
  });
}

Db::Reply<> Db::finalize_attempt(std::string call_id, std::string status, FinalizeAttempt attempt) const {
  return call(
      [call_id = std::move(call_id), status = std::move(status), attempt = std::move(attempt)](Connection& sql) {
        return in_savepoint(sql, [&]() -> CallResult<> {
          const std::string now = now_timestamp();
          TRY(close_attempt(sql, call_id, attempt, now));
          return update_call_status(sql, call_id, status, now);
        });
      });
}

Db::Reply<uint64_t> Db::close_dangling_attempts() const {
  return call<uint64_t>([](Connection& sql) -> CallResult<uint64_t> {
    TRY(
        sql.execute("UPDATE attempts SET ended_at=?1, result='interrupted', duration_seconds=0 WHERE ended_at IS NULL "
                    "AND call_id IN (SELECT call_id FROM calls WHERE status IN ('completed','failed','cancelled'))",
                    now_timestamp()));
    return sql.changes();
  });
}

Db::Reply<std::vector<CallWithAttempts>> Db::list_unfinished_calls() const {
  return call<std::vector<CallWithAttempts>>([](Connection& sql) -> CallResult<std::vector<CallWithAttempts>> {
    TRY_ASSIGN(auto rows, sql.query_rows<CallRow>(unfinished_calls, call_columns));
    TRY_ASSIGN(const auto attempts, sql.query_rows<AttemptRow>(attempts_of_unfinished_calls, attempt_columns));
    std::unordered_map<std::string, std::vector<AttemptRow>> by_call;
    for (const AttemptRow& attempt : attempts) by_call[attempt.call_id].push_back(attempt);
    std::vector<CallWithAttempts> calls;
    calls.reserve(rows.size());
    for (CallRow& row : rows) {
      auto own = std::move(by_call[row.call_id]);
      calls.push_back({std::move(row), std::move(own)});
    }
    return calls;
  });
}

Db::Reply<std::vector<CallWithAttempts>> Db::list_final_calls(FinalCallFilter wanted) const {
  return call<std::vector<CallWithAttempts>>(
      [wanted = std::move(wanted)](Connection& sql) -> CallResult<std::vector<CallWithAttempts>> {
        struct Key {
          std::string call_id;
          std::string created_at;
          std::string updated_at;
        };
        std::vector<CallWithAttempts> calls;
        const auto take = [&](const Key& key) -> SqliteResult<> {
          if (!wanted(key.call_id, key.created_at, key.updated_at)) return {};
          TRY_ASSIGN(auto call, read_call(sql, key.call_id));
          if (call) calls.push_back(std::move(*call));
          return {};
        };
        TRY(sql.for_each_row<Key>(
            "SELECT call_id, created_at, updated_at FROM calls "
            "WHERE status IN ('completed','failed','cancelled') ORDER BY created_at ASC",
            [](Key& key) { return std::tie(key.call_id, key.created_at, key.updated_at); }, take));
        return calls;
      });
}

Db::Reply<PurgeCounts> Db::purge_retention(std::string cutoff) const {
  return call<PurgeCounts>(
      [cutoff = std::move(cutoff)](Connection& sql) { return in_savepoint(sql, [&] { return purge(sql, cutoff); }); });
}

Db::Reply<std::vector<Cdr>> Db::list_cdrs(CdrFilter wanted) const {
  struct Key {
    int64_t rowid = 0;
    std::string call_id;
    std::string end_time;
  };
  return call<std::vector<Cdr>>([wanted = std::move(wanted)](Connection& sql) {
    return picked_rows<Cdr, Key>(
        sql, "SELECT rowid, call_id, end_time FROM cdr ORDER BY setup_time ASC",
        [](Key& key) { return std::tie(key.rowid, key.call_id, key.end_time); },
        [&](const Key& key) { return wanted(key.call_id, key.end_time); }, one_legacy_cdr, legacy_cdr_columns);
  });
}

Db::Reply<std::vector<CallbackOutboxRow>> Db::list_callback_outbox(CallIdFilter wanted) const {
  struct Key {
    int64_t rowid = 0;
    std::string call_id;
  };
  return call<std::vector<CallbackOutboxRow>>([wanted = std::move(wanted)](Connection& sql) {
    return picked_rows<CallbackOutboxRow, Key>(
        sql, "SELECT rowid, call_id FROM callback_outbox ORDER BY created_at ASC",
        [](Key& key) { return std::tie(key.rowid, key.call_id); }, [&](const Key& key) { return wanted(key.call_id); },
        one_legacy_callback, legacy_callback_columns);
  });
}

}  // namespace kelvaron::store
