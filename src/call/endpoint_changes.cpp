#include "call/endpoint_persistence.h"
#include "call/endpoints.h"
#include "call/log_targets.h"
#include "sip/allowlist.h"
#include "store/timestamp.h"

namespace kelvaron::call {

CallError from_sip_error(const sip::SipError& error) {
  if (error.kind() == sip::SipError::Kind::EndpointExists) return endpoint_exists_error(error.detail());
  if (error.kind() == sip::SipError::Kind::UnknownEndpoint) return CallError::not_found(error.detail());
  return CallError::storage(error.to_string());
}

namespace endpoints {
namespace {

using store::EndpointRecord;

/// `verb` says what cannot be done to a trunk of the configuration file.
Task<CallResult<EndpointRecord>> stored_record(SharedController controller, std::string name, std::string_view verb) {
  CO_TRY_ASSIGN(auto record, co_await controller->control_actor.request(&ControlRegistry::get_endpoint, name));
  if (record) co_return std::move(*record);
  if (!controller->sip.has_endpoint(name)) co_return fail(CallError::not_found(name));
  co_return fail(CallError::conflict(
      fmt::format("endpoint '{}' is defined in config (TOML) and cannot be {} via API", name, verb)));
}

CallError rollback_error(const std::string& name, std::string_view change, const CallError& cause) {
  return CallError::storage(fmt::format("endpoint '{}' {} failed and DB rollback failed: {}", name, change, cause));
}

Task<CallResult<EndpointView>> create_locked(SharedController controller, store::EndpointCreate body) {
  const sip::SipEngine& sip = controller->sip;
  const EndpointRecord record = EndpointRecord::from_create(body, store::now_timestamp());
  const std::string& name = record.name;
  if (sip.has_endpoint(name)) co_return fail(endpoint_exists_error(name));
  if (auto inserted = co_await insert_with_compensation(controller, record); !inserted) {
    // The engine knows no such endpoint, so a row of that name is a leftover of a failed purge: the table is at
    // fault, not the request.
    CallError error = std::move(inserted).error();
    if (error.kind() == CallError::Kind::Duplicate)
      error = CallError::storage(fmt::format("endpoint '{}' already has a stored row", name));
    co_return fail(std::move(error));
  }

  const auto started =
      sip.endpoints().start(record.to_trunk_config(), sip::EndpointSource::Api, record.options_keepalive_secs, true);
  if (!started) {
    const auto undone = co_await delete_with_compensation(controller, name);
    if (undone) co_return fail(from_sip_error(started.error()));
    LOG_ERROR(endpoints_log,
              "create rollback failed: DB row inserted but runtime spawn failed; row NOT purged (reconcile at restart)",
              {"endpoint", name}, {"error", undone.error()});
    co_return fail(rollback_error(name, "create", undone.error()));
  }
  if (!record.active) sip.set_endpoint_active(name, false);
  co_await sip.allowlist().refresh();
  LOG_INFO(endpoints_log, "endpoint created via API", {"endpoint", name});
  co_return co_await view_after_change(controller, name);
}

Task<CallResult<>> replace_running(SharedController controller, EndpointRecord updated, EndpointRecord previous) {
  const std::string& name = updated.name;
  const auto replaced = co_await controller->sip.replace_endpoint(
      updated.to_trunk_config(), updated.options_keepalive_secs, controller->sip.is_endpoint_active(name));
  if (replaced) co_return {};
  if (const auto undone =
          co_await update_with_compensation(controller, controller->bookkeeping_db, std::move(previous));
      !undone) {
    LOG_ERROR(endpoints_log,
              "update rollback failed: DB updated but runtime replace failed AND DB restore failed (DB↔runtime "
              "divergence, reconcile at restart)",
              {"endpoint", name}, {"error", undone.error().debug_text()});
    co_return fail(rollback_error(name, "update", undone.error()));
  }
  LOG_WARN(endpoints_log, "endpoint update rolled back (runtime replace failed, DB restored to previous row)",
           {"endpoint", name});
  co_return fail(from_sip_error(replaced.error()));
}

Task<CallResult<EndpointView>> update_locked(SharedController controller, std::string name,
                                             store::EndpointUpdate body) {
  CO_TRY_ASSIGN(const EndpointRecord previous, co_await stored_record(controller, name, "edited"));
  CO_TRY_ASSIGN(const EndpointRecord updated,
                store::validate_endpoint_update(previous, body, controller->config.payload_limits));
  CO_TRY(co_await update_with_compensation(controller, controller->db, updated));

  if (updated.sip_fingerprint() == previous.sip_fingerprint()) {
    LOG_INFO(endpoints_log, "endpoint updated (no SIP change)", {"endpoint", name});
  } else {
    CO_TRY(co_await replace_running(controller, updated, previous));
    LOG_INFO(endpoints_log, "endpoint updated (re-REGISTER)", {"endpoint", name});
  }
  co_return co_await view_after_change(controller, name);
}

Task<CallResult<>> remove_locked(SharedController controller, std::string name) {
  CO_TRY(co_await stored_record(controller, name, "deleted"));
  const bool active = controller->sip.is_endpoint_active(name);
  CO_TRY_ASSIGN(const size_t calls,
                co_await controller->state_actor.request(&CallProjection::in_progress_count_for_trunk, name));
  if (active || calls > 0) {
    co_return fail(
        CallError::conflict(fmt::format("endpoint '{}' must be deactivated (active={}) with no calls in progress "
                                        "(calls_in_progress={}) before deletion",
                                        name, active, calls)));
  }

  if (const auto removed = co_await controller->sip.remove_endpoint(name); !removed)
    co_return fail(from_sip_error(removed.error()));
  if (const auto deleted = co_await delete_with_compensation(controller, name); !deleted) {
    LOG_ERROR(endpoints_log,
              "endpoint delete: runtime removed but DB purge failed (runtime removed, DB NOT purged — endpoint "
              "réapparaîtra au restart; reconcile)",
              {"endpoint", name}, {"error", deleted.error().debug_text()});
    co_return deleted;
  }
  LOG_INFO(endpoints_log, "endpoint deleted via API", {"endpoint", name});
  co_return {};
}

Task<CallResult<EndpointView>> set_active(SharedController controller, std::string name, bool active) {
  const auto lock = co_await controller->endpoint_mutation_lock.lock();
  const sip::SipEngine& sip = controller->sip;
  if (!sip.has_endpoint(name)) co_return fail(CallError::not_found(name));
  const bool previous = sip.is_endpoint_active(name);
  sip.set_endpoint_active(name, active);
  if (const auto stored = co_await set_active_with_compensation(controller, name, active); !stored) {
    sip.set_endpoint_active(name, previous);
    LOG_WARN(endpoints_log, "endpoint active flag rolled back (DB persist failed, runtime restored to previous state)",
             {"endpoint", name}, {"error", stored.error()}, {"active", active});
    co_return fail(stored.error());
  }
  co_return co_await view_after_change(controller, name);
}

/// Does not wait for the calls to end.
Task<CallResult<>> drain_endpoint_calls(StateActorHandle state_actor, std::string name) {
  CO_TRY_ASSIGN(const auto call_ids,
                co_await state_actor.request(&CallProjection::in_progress_call_ids_for_trunk, name));
  if (!call_ids.empty())
    LOG_INFO(endpoints_log, "draining endpoint calls (force)", {"endpoint", name}, {"calls", call_ids.size()});
  for (const std::string& call_id : call_ids) {
    CO_TRY_ASSIGN(const auto call, co_await state_actor.request(&CallProjection::get_status_and_hangup_token, call_id));
    if (call && call->token) {
      call->token->cancel();
    } else {
      LOG_WARN(endpoints_log, "drain: no hangup token (call finalizing on its own)", {"endpoint", name},
               {"call_id", call_id});
    }
  }
  co_return {};
}

Task<CallResult<EndpointView>> activate_and_log(SharedController controller, std::string name) {
  CO_TRY_ASSIGN(EndpointView view, co_await set_active(controller, name, true));
  LOG_INFO(endpoints_log, "endpoint activated", {"endpoint", name});
  co_return view;
}

Task<CallResult<EndpointView>> deactivate_and_drain(SharedController controller, std::string name, bool force) {
  CO_TRY_ASSIGN(EndpointView view, co_await set_active(controller, name, false));
  if (force) CO_TRY(co_await drain_endpoint_calls(controller->state_actor, name));
  LOG_INFO(endpoints_log, "endpoint deactivated", {"endpoint", name}, {"force", force});
  co_return view;
}

}  // namespace

Task<CallResult<EndpointView>> create(SharedController controller, store::EndpointCreate body) {
  CO_TRY(controller->require_ready());
  CO_TRY(store::validate_endpoint_record(body, controller->config.payload_limits));
  co_return co_await change_exclusively(controller->endpoint_mutation_lock, create_locked(controller, std::move(body)));
}

Task<CallResult<EndpointView>> update_endpoint(SharedController controller, std::string name,
                                               store::EndpointUpdate body) {
  CO_TRY(controller->require_ready());
  co_return co_await change_exclusively(controller->endpoint_mutation_lock,
                                        update_locked(controller, std::move(name), std::move(body)));
}

Task<CallResult<>> remove_endpoint(SharedController controller, std::string name) {
  CO_TRY(controller->require_ready());
  co_return co_await change_exclusively(controller->endpoint_mutation_lock, remove_locked(controller, std::move(name)));
}

Task<CallResult<EndpointView>> activate(SharedController controller, std::string name) {
  CO_TRY(controller->require_ready());
  co_return co_await runtime::run_to_completion(activate_and_log(controller, std::move(name)));
}

Task<CallResult<EndpointView>> deactivate_endpoint(SharedController controller, std::string name, bool force) {
  CO_TRY(controller->require_ready());
  co_return co_await runtime::run_to_completion(deactivate_and_drain(controller, std::move(name), force));
}

}  // namespace endpoints
}  // namespace kelvaron::call
