#pragma once

#include "call/controller_inner.h"
#include "call/endpoint_view.h"

// What API clients ask of trunk endpoints. Every operation fails with NotReady while the controller is not ready.
//
// An endpoint made through the API lives in three places: its row, the control actor's copy, and the SIP engine. No
// transaction spans them, so changes are made one at a time, in a fixed order, and undone when a later step fails. A
// change that has begun runs to its end, or to its undoing, even if its requester goes away.

namespace kelvaron::call {

[[nodiscard]] CallError from_sip_error(const sip::SipError& error);

namespace endpoints {

/// By name.
Task<CallResult<std::vector<EndpointView>>> list_views(SharedController controller);
Task<CallResult<EndpointView>> endpoint_view(SharedController controller, std::string name);
/// The same without the readiness check: a change that was made must not be reported as refused.
Task<CallResult<EndpointView>> view_after_change(SharedController controller, std::string name);

/// The calls in progress, oldest first, as an array of store::active_call_view: of one endpoint, or of all.
Task<CallResult<Json>> list_calls(SharedController controller, std::string name);
Task<CallResult<Json>> list_active_calls(SharedController controller);

Task<CallResult<EndpointView>> create(SharedController controller, store::EndpointCreate body);
Task<CallResult<EndpointView>> update_endpoint(SharedController controller, std::string name,
                                               store::EndpointUpdate body);
/// Only an endpoint that is deactivated and carries no call.
Task<CallResult<>> remove_endpoint(SharedController controller, std::string name);

/// For a trunk of the configuration file these last until the next start. With `force`, the calls in progress on the
/// endpoint are told to hang up.
Task<CallResult<EndpointView>> activate(SharedController controller, std::string name);
Task<CallResult<EndpointView>> deactivate_endpoint(SharedController controller, std::string name, bool force);

}  // namespace endpoints
}  // namespace kelvaron::call
