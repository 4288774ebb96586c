#include "call/endpoint_persistence.h"

#include "call/log_targets.h"

namespace kelvaron::call::endpoints {
namespace {

using store::EndpointRecord;

Task<> compensate(std::string_view operation, Task<CallResult<>> undo) {
  if (const auto undone = co_await std::move(undo); !undone) {
    LOG_WARN(endpoints_log, fmt::format("DB compensation {} failed: {}", operation, undone.error().debug_text()));
  }
}

}  // namespace

Task<CallResult<>> insert_with_compensation(SharedController controller, EndpointRecord record) {
  CO_TRY(co_await controller->db.insert_endpoint(record));
  const auto copied = co_await controller->control_actor.request(&ControlRegistry::create_endpoint, record);
  if (!copied) co_await compensate("delete_endpoint", controller->bookkeeping_db.delete_endpoint(record.name));
  co_return copied;
}

Task<CallResult<>> update_with_compensation(SharedController controller, store::Db db, EndpointRecord record) {
  CO_TRY_ASSIGN(const auto previous,
                co_await controller->control_actor.request(&ControlRegistry::get_endpoint, record.name));
  CO_TRY(co_await db.update_endpoint(record));
  const auto copied = co_await controller->control_actor.request(&ControlRegistry::replace_endpoint, record);
  if (!copied && previous)
    co_await compensate("update_endpoint", controller->bookkeeping_db.update_endpoint(*previous));
  co_return copied;
}

Task<CallResult<>> delete_with_compensation(SharedController controller, std::string name) {
  CO_TRY_ASSIGN(const auto previous, co_await controller->control_actor.request(&ControlRegistry::get_endpoint, name));
  // Never the first step of a change, so a busy database is waited for rather than left to differ from the engine.
  CO_TRY(co_await controller->bookkeeping_db.delete_endpoint(name));
  const auto copied = co_await controller->control_actor.request(&ControlRegistry::remove_endpoint, name);
  if (!copied && previous)
    co_await compensate("insert_endpoint", controller->bookkeeping_db.insert_endpoint(*previous));
  co_return copied;
}

Task<CallResult<>> set_active_with_compensation(SharedController controller, std::string name, bool active) {
  CO_TRY_ASSIGN(const auto previous, co_await controller->control_actor.request(&ControlRegistry::get_endpoint, name));
  if (!previous) co_return {};
  CO_TRY(co_await controller->db.set_endpoint_active(name, active));
  const auto copied = co_await controller->control_actor.request(&ControlRegistry::set_endpoint_active, name, active);
  if (!copied)
    co_await compensate("set_endpoint_active", controller->bookkeeping_db.set_endpoint_active(name, previous->active));
  co_return copied;
}

}  // namespace kelvaron::call::endpoints
