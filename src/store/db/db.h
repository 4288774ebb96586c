#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "store/db/connection.h"
#include "store/endpoint_record.h"
#include "store/finalization.h"
#include "store/rows.h"

namespace kelvaron::store {

struct PurgeCounts {
  uint64_t calls_deleted = 0;
  uint64_t outbox_deleted = 0;
};

/// The way to the database, whose one connection belongs to a thread of its own so that no loop ever waits for SQLite.
/// Copies share that thread, which ends with the last of them once its queue is empty.
///
/// An operation is queued when its Task is first awaited, and has happened whole, durably, or not at all when that
/// returns. A caller that stops waiting does not take it back. The Task does not need its Db to outlive it.
class Db {
 public:
  template <class T = void>
  using Reply = Task<CallResult<T>>;

  static constexpr size_t queue_capacity = 256;
  static constexpr Duration default_wait_for_room = 10s;

  /// Opens or creates the file and migrates it. A full queue makes this handle's operations fail at once with DbBusy,
  /// which sheds the load of API requests.
  static Reply<Db> open(std::filesystem::path path);

  /// A handle whose operations wait their turn when the queue is full, and give DbBusy only after `limit`: for the
  /// bookkeeping of calls already accepted, which nobody would send again.
  [[nodiscard]] Db waiting_for_room(Duration limit = default_wait_for_room) const;

  Reply<> ping() const;

  /// Duplicate when the id is taken.
  Reply<> insert_call(CallRow row) const;
  /// The call as cancelled, with its attempts. Nothing when the call is not queued.
  Reply<std::optional<CallWithAttempts>> cancel_queued_call(std::string call_id) const;
  /// Moves a queued call to in_progress and opens an attempt. Nothing when the call is not queued.
  Reply<std::optional<NewAttempt>> claim_queued_attempt(std::string call_id) const;
  /// Inserts an inbound call's row and opens its attempt, both or neither. Duplicate when the id is taken.
  Reply<NewAttempt> claim_inbound_call(CallRow row) const;
  /// Deletes a call that is still in progress, with its attempts: one claimed but never answered. False when there
  /// was no such call.
  Reply<bool> withdraw_call(std::string call_id) const;
  /// Closes the attempt and sets the call's final status. NotFound when the call has no row.
  Reply<> finalize_attempt(std::string call_id, std::string status, FinalizeAttempt attempt) const;
  /// Closes, as "interrupted", the open attempts of calls that are final, and counts them.
  Reply<uint64_t> close_dangling_attempts() const;
  /// The calls that are not final yet, oldest first.
  Reply<std::vector<CallWithAttempts>> list_unfinished_calls() const;
  /// Says from a final call's id, created_at and updated_at whether its rows are wanted. It runs on the database
  /// thread, while its owner waits for the reply.
  using FinalCallFilter = std::function<bool(const std::string&, const std::string&, const std::string&)>;
  /// The final calls that `wanted` picks, oldest first. The others cost a glance at three columns.
  Reply<std::vector<CallWithAttempts>> list_final_calls(FinalCallFilter wanted) const;

  /// Deletes the final calls last changed before `cutoff`, with their rows, unless they still have a recording.
  Reply<PurgeCounts> purge_retention(std::string cutoff) const;

  /// The call must have its row.
  Reply<> upsert_recording(RecordingRow row) const;
  Reply<> delete_recording(std::string call_id) const;
  /// Soonest to expire first. `created_at` is not read.
  Reply<std::vector<RecordingRow>> list_recordings() const;

  Reply<> upsert_inbound_route(InboundRouteRow row) const;
  /// False when there was no such route.
  Reply<bool> delete_inbound_route(std::string trunk, std::string did_key) const;
  Reply<std::vector<InboundRouteRow>> list_inbound_routes() const;

  /// Duplicate when the name is taken. The three changes below succeed on a name without a row.
  Reply<> insert_endpoint(EndpointRecord record) const;
  Reply<> update_endpoint(EndpointRecord record) const;
  Reply<> set_endpoint_active(std::string name, bool active) const;
  Reply<> delete_endpoint(std::string name) const;
  Reply<std::vector<EndpointRecord>> list_endpoints() const;

  /// The two tables from before the journals, which nothing writes any more and which may hold months of rows. A
  /// filter says from a row's call id, and a CDR's end time, whether the whole row is wanted: it runs on the database
  /// thread while its owner waits for the reply, and the rows it turns down cost a glance at those columns.
  using CdrFilter = std::function<bool(const std::string& call_id, const std::string& end_time)>;
  using CallIdFilter = std::function<bool(const std::string& call_id)>;
  /// Earliest set up first.
  Reply<std::vector<Cdr>> list_cdrs(CdrFilter wanted) const;
  /// Oldest first.
  Reply<std::vector<CallbackOutboxRow>> list_callback_outbox(CallIdFilter wanted) const;

  template <class T>
  using Work = std::move_only_function<CallResult<T>(Connection&)>;

  /// What every operation is made of: runs `work` on the database thread.
  template <class T = void>
  Reply<T> call(std::type_identity_t<Work<T>> work) const {
    return request<T>(*this, std::move(work));
  }

 private:
  struct Thread;

  explicit Db(std::shared_ptr<Thread> thread) : thread_(std::move(thread)) {}
  static CallResult<Db> migrate_and_spawn(Connection connection);

  template <class T>
  static Reply<T> request(Db db, Work<T> work) {
    const auto value = std::make_shared<CallResult<T>>();
    CO_TRY(co_await db.submit([value, work = std::move(work)](Connection& connection) mutable -> CallResult<> {
      *value = work(connection);
      if (!*value) return fail(value->error());
      return {};
    }));
    co_return std::move(*value);
  }

  // Operations of one statement, which is a literal.
  template <class Row, class Columns>
  Reply<std::vector<Row>> list(std::string_view statement, Columns columns) const {
    return call<std::vector<Row>>([=](Connection& sql) { return sql.query_rows<Row>(statement, columns); });
  }

  template <class... Values>
  Reply<> execute(std::string_view statement, Values... values) const {
    return call(
        [statement, ... values = std::move(values)](Connection& sql) { return sql.execute(statement, values...); });
  }

  Reply<> submit(Work<void> work) const;

  std::shared_ptr<Thread> thread_;
  std::optional<Duration> wait_for_room_;
};

}  // namespace kelvaron::store
