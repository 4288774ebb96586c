#include <algorithm>

#include "core/version.h"
#include "httpd/handlers.h"
#include "httpd/readiness.h"
#include "runtime/blocking.h"

namespace kelvaron::httpd {
namespace {

using base::json_member;

struct TrunkHealth {
  std::string name;
  std::string state;  ///< Of its registration.

  static const base::JsonRecord& json_record() {
    using Self = TrunkHealth;
    static const base::JsonRecord record{"TrunkHealth",
                                         {json_member<&Self::name>("name"), json_member<&Self::state>("state")}};
    return record;
  }
};

struct HealthResponse {
  std::string status;
  std::string version{core::version};
  std::vector<TrunkHealth> trunks;

  static const base::JsonRecord& json_record() {
    using Self = HealthResponse;
    static const base::JsonRecord record{"HealthResponse",
                                         {json_member<&Self::status>("status"), json_member<&Self::version>("version"),
                                          json_member<&Self::trunks>("trunks")}};
    return record;
  }
};

struct ReadyResponse {
  bool ready = false;
  std::string version{core::version};
  std::vector<ReadyCheck> checks;

  static const base::JsonRecord& json_record() {
    using Self = ReadyResponse;
    static const base::JsonRecord record{"ReadyResponse",
                                         {json_member<&Self::ready>("ready"), json_member<&Self::version>("version"),
                                          json_member<&Self::checks>("checks")}};
    return record;
  }
};

}  // namespace

Task<OrRefusal<>> health_handler(AppState state, Request /*request*/) {
  const auto trunks = state.sip.registration_states();
  const bool degraded = !check_sip_registration(trunks).ok;
  HealthResponse health{.status = degraded ? "degraded" : "ok"};
  for (const sip::TrunkRegistration& trunk : trunks) {
    health.trunks.push_back({.name = trunk.name, .state = std::string(to_string(trunk.state))});
  }
  co_return json_response(degraded ? 503 : 200, health);
}

Task<OrRefusal<>> ready_handler(AppState state, Request /*request*/) {
  const call::CallController& controller = *state.controller;
  std::vector<ReadyCheck> checks{check_db(controller.is_db_healthy())};
  if (const auto& directory = controller.config().recordings_dir) {
    checks.push_back(
        check_disk(co_await runtime::run_blocking([path = *directory] { return free_space_bytes(path); })));
  }
  checks.push_back(check_rtp_ports(state.sip.rtp_ports_available(), state.sip.rtp_ports().total_pairs()));
  checks.push_back(check_sip_registration(state.sip.registration_states()));
  checks.push_back(check_reconciliation(controller.is_projection_ready()));
  const bool ready = std::ranges::all_of(checks, &ReadyCheck::ok);
  co_return json_response(ready ? 200 : 503, ReadyResponse{.ready = ready, .checks = std::move(checks)});
}

}  // namespace kelvaron::httpd
