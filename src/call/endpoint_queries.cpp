#include "call/endpoints.h"

namespace kelvaron::call::endpoints {
namespace {

Json active_call_views(const std::vector<ActiveCall>& calls) {
  Json views = Json::array();
  for (const ActiveCall& call : calls) views.push_back(store::active_call_view(call.row, call.started_at));
  return views;
}

}  // namespace

Task<CallResult<std::vector<EndpointView>>> list_views(SharedController controller) {
  CO_TRY(controller->require_ready());
  CO_TRY_ASSIGN(auto counts, co_await controller->state_actor.request(&CallProjection::in_progress_counts_by_trunk));
  std::vector<EndpointView> views;
  for (const auto& status : controller->sip.endpoint_statuses())
    views.push_back(EndpointView::from_runtime(status, counts[status.name]));
  co_return views;
}

Task<CallResult<EndpointView>> endpoint_view(SharedController controller, std::string name) {
  CO_TRY(controller->require_ready());
  co_return co_await view_after_change(controller, name);
}

Task<CallResult<EndpointView>> view_after_change(SharedController controller, std::string name) {
  const auto status = controller->sip.endpoint_status(name);
  if (!status) co_return fail(CallError::not_found(name));
  CO_TRY_ASSIGN(const size_t calls,
                co_await controller->state_actor.request(&CallProjection::in_progress_count_for_trunk, name));
  co_return EndpointView::from_runtime(*status, calls);
}

Task<CallResult<Json>> list_calls(SharedController controller, std::string name) {
  CO_TRY(controller->require_ready());
  if (!controller->sip.has_endpoint(name)) co_return fail(CallError::not_found(name));
  CO_TRY_ASSIGN(const auto calls,
                co_await controller->state_actor.request(&CallProjection::list_active_for_trunk, name));
  co_return active_call_views(calls);
}

Task<CallResult<Json>> list_active_calls(SharedController controller) {
  CO_TRY(controller->require_ready());
  CO_TRY_ASSIGN(const auto calls, co_await controller->state_actor.request(&CallProjection::list_active));
  co_return active_call_views(calls);
}

}  // namespace kelvaron::call::endpoints
