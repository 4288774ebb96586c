#include <utility>

#include "call/endpoints.h"
#include "httpd/handlers.h"

namespace kelvaron::httpd {
namespace {

/// What `GET /calls` reads of its query.
struct CallsQuery {
  std::optional<std::string> state;

  static OrRefusal<CallsQuery> read(const Request& request) {
    TRY_ASSIGN(auto state, request.query("state"));
    return CallsQuery{.state = std::move(state)};
  }
};

}  // namespace

Task<OrRefusal<>> create_call(AppState state, Request request) {
  CO_TRY_ASSIGN(auto call, co_await request.read_json<store::CallRequest>());
  const Json accepted{{"call_id", call.call_id}, {"message", "call accepted"}, {"status", "queued"}};
  CO_TRY(co_await state.controller->create_call(std::move(call)));
  co_return json_response(202, accepted);
}

Task<OrRefusal<>> list_calls(AppState state, Request request) {
  CO_TRY_ASSIGN(const CallsQuery query, CallsQuery::read(request));
  if (query.state != "active") co_return refuse(400, "only ?state=active is supported");
  CO_TRY_ASSIGN(const Json calls, co_await call::endpoints::list_active_calls(state.controller->inner()));
  co_return json_response(200, Json{{"calls", calls}, {"count", calls.size()}});
}

Task<OrRefusal<>> get_call(AppState state, Request request) {
  CO_TRY_ASSIGN(const call::CallView view, co_await state.controller->get_call(request.parameters[0]));
  co_return json_response(200, view);
}

Task<OrRefusal<>> hangup_call(AppState state, Request request) {
  const std::string& id = request.parameters[0];
  CO_TRY_ASSIGN(const call::HangupOutcome outcome, co_await state.controller->hangup_call(id));
  const auto done = [&](std::string_view status) {
    return json_response(200, Json{{"call_id", id}, {"status", status}});
  };
  switch (outcome) {
    case call::HangupOutcome::Cancelled:
      co_return done("cancelled");
    case call::HangupOutcome::HangingUp:
      co_return done("hanging_up");
    case call::HangupOutcome::AlreadyFinal:
      co_return done("already_final");
    case call::HangupOutcome::NoDriver:
      co_return json_response(409, Json{{"call_id", id}, {"error", "call in progress, no driver to hang up"}});
  }
  std::unreachable();
}

}  // namespace kelvaron::httpd
