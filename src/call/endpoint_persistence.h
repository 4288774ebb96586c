#pragma once

#include "call/controller_inner.h"

// Each of these writes an endpoint's row and then the control actor's copy, and takes the write back if the actor
// refuses. If that fails too it is logged, and the table wins at the next start. The caller holds the mutation lock.

namespace kelvaron::call::endpoints {

Task<CallResult<>> insert_with_compensation(SharedController controller, store::EndpointRecord record);
Task<CallResult<>> update_with_compensation(SharedController controller, store::Db db, store::EndpointRecord record);
Task<CallResult<>> delete_with_compensation(SharedController controller, std::string name);

/// Does nothing for a trunk of the configuration file, which has no row.
Task<CallResult<>> set_active_with_compensation(SharedController controller, std::string name, bool active);

}  // namespace kelvaron::call::endpoints
