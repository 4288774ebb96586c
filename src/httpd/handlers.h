#pragma once

#include "httpd/app_state.h"
#include "httpd/request.h"

// One function for each route; router.cpp has the table. They read the request and write the answer, and leave all
// that lies between to the call controller.

namespace kelvaron::httpd {

using Handler = Task<OrRefusal<>>(AppState state, Request request);

// health.cpp
Handler health_handler;
Handler ready_handler;

// metrics.cpp
Handler metrics_handler;

// stats.cpp
Handler stats_handler;
Handler dashboard_handler;

// calls.cpp
Handler create_call;
Handler list_calls;
Handler get_call;
Handler hangup_call;

// recordings.cpp
Handler download_recording;

// endpoints.cpp
Handler list_trunks;
Handler list_endpoints;
Handler create_endpoint;
Handler get_endpoint;
Handler update_endpoint;
Handler delete_endpoint;
Handler list_endpoint_calls;
Handler activate_endpoint;
Handler deactivate_endpoint;

// inbound_routes.cpp
Handler list_inbound_routes;
Handler upsert_inbound_route;
Handler delete_inbound_route;

}  // namespace kelvaron::httpd
