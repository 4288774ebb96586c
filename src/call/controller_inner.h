#pragma once

#include <memory>

#include "call/admission.h"
#include "call/control_actor.h"
#include "call/controller_config.h"
#include "call/state_actor.h"
#include "net/http_client.h"
#include "sip/engine.h"
#include "store/cdr/finalization_journal.h"
#include "store/db/db.h"
#include "store/outbox/callback_journal.h"

namespace kelvaron::call {

/// What the controller's handle, its own tasks and every call's task share. Each member is constant or thread-safe.
struct ControllerInner {
  [[nodiscard]] CallResult<> require_ready() const {
    if (!*projection_ready) return fail(CallError::not_ready());
    return {};
  }

  /// Memory and database may no longer agree: take no new call until the next start has reconciled them.
  void fail_closed() const { *projection_ready = false; }

  const ControllerConfig config;
  const sip::SipEngine sip;
  const store::Db db;              ///< For API requests, which are refused when the database is busy.
  const store::Db bookkeeping_db;  ///< For calls already accepted, which wait their turn instead.
  const store::FinalizationJournal finalization_journal;
  const store::CallbackJournal callback_journal;
  const Readiness projection_ready;
  const StateActorHandle state_actor;
  const ControlActorHandle control_actor;
  AdmissionGate admission;

  const net::HttpClient http_client;
  const runtime::CancellationToken tasks_signal;     ///< Stops the periodic tasks.
  const runtime::CancellationToken shutdown_signal;  ///< Stops admission and hangs every call up.
  const runtime::Mutex endpoint_mutation_lock;
  const runtime::Mutex route_mutation_lock;
  std::atomic<bool> db_healthy = false;
};

using SharedController = std::shared_ptr<ControllerInner>;

/// Waits for the lock, then runs a change that holds it and goes on to its end even if the requester goes away.
template <class T>
Task<T> change_exclusively(runtime::Mutex lock, Task<T> change) {
  const auto holding = [](runtime::Mutex::Guard /*guard*/, Task<T> held) -> Task<T> {
    co_return co_await std::move(held);
  };
  runtime::Mutex::Guard guard = co_await lock.lock();
  co_return co_await runtime::run_to_completion(holding(std::move(guard), std::move(change)));
}

}  // namespace kelvaron::call
