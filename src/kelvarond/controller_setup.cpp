#include "kelvarond/controller_setup.h"

#include "base/log.h"
#include "kelvarond/ai_backends.h"
#include "sip/allowlist.h"

namespace kelvaron::kelvarond {
namespace {

using base::with_context;

call::ControllerConfig controller_settings(const Daemon& daemon) {
  const core::Config& config = daemon.config;
  return {
      .max_concurrent_calls = config.daemon.max_concurrent_calls,
      .rtp_capacity = daemon.rtp_pair_capacity,
      .payload_limits = core::resolve_payload_limits(config.limits.payload),
      .call_setup = base::seconds_unless_zero(config.daemon.call_setup_secs),
      .rtp_timeout = base::seconds_unless_zero(config.media.rtp_timeout_secs),
      .transfer = config.transfer,
      .ai_backends = daemon.ai_registry,
      .default_backend = daemon.ai_registry->default_name(),
      .default_models = default_model_map(config),
      .webhook_timeout = base::saturating_seconds(config.inbound.webhook_timeout_secs),
      .initial_silence = base::saturating_millis(config.inbound.initial_silence_ms),
      .playout_ms = config.ai.gemini.value_or(core::GeminiConfig()).playout_ms,
      .data_dir = daemon.data_dir,
      .cdr_dir = daemon.data_dir / "cdr",
      .cdr_retention_days = config.cdr.retention_days,
      .db_retention_days = config.cdr.db_retention_days,
      .recordings_dir = daemon.data_dir / "recordings",
      .recording_base_url = config.recordings.base_url.value_or(
          fmt::format("http://{}:{}", config.daemon.http_host, config.daemon.http_port)),
      .recording_retention =
          base::saturating_seconds(base::saturating_multiply(config.recordings.retention_hours, 3600)),
  };
}

Result<> start_endpoint(const sip::SipEngine& sip, const store::EndpointRecord& record) {
  if (sip.has_endpoint(record.name)) {
    return fail(
        base::Error(fmt::format("endpoint '{}' (base) conflicts with a [[trunk]] of the same name", record.name)));
  }
  TRY(with_context(
      fmt::format("start persisted endpoint '{}'", record.name),
      sip.endpoints().start(record.to_trunk_config(), sip::EndpointSource::Api, record.options_keepalive_secs, true)));
  if (!record.active) sip.set_endpoint_active(record.name, false);
  return {};
}

Task<Result<std::vector<store::EndpointRecord>>> load_persisted_endpoints(store::Db db, sip::SipEngine sip) {
  CO_TRY_ASSIGN(auto records, with_context("list endpoints", co_await db.list_endpoints()));
  if (!records.empty()) {
    LOG_INFO(log_target, "loading persisted endpoints (DB is source of truth; runtime converges to it — CG-016)",
             {"count", records.size()});
  }
  for (const store::EndpointRecord& record : records) {
    CO_TRY(start_endpoint(sip, record));
    co_await sip.allowlist().refresh();
  }
  co_return records;
}

}  // namespace

Task<Result<>> start_controller(Daemon* daemon) {
  const store::Db& db = *daemon->db;
  call::ControllerConfig settings = controller_settings(*daemon);
  CO_TRY_ASSIGN(settings.endpoint_specs, with_context("failed to load persisted endpoints",
                                                      co_await load_persisted_endpoints(db, *daemon->sip)));

  CO_TRY_ASSIGN(const auto recordings,
                with_context("failed to load persisted recordings", co_await db.list_recordings()));
  for (const store::RecordingRow& row : recordings)
    settings.persisted_recordings.push_back({row.call_id, row.token, row.expires_at});

  CO_TRY_ASSIGN(const auto routes,
                with_context("failed to load persisted inbound routes", co_await db.list_inbound_routes()));
  settings.routes = call::RouteTable::load(daemon->config.inbound_route, routes);
  LOG_INFO(log_target, "inbound routing configured", {"inbound_routes", settings.routes->len()});

  CO_TRY_ASSIGN(daemon->controller,
                with_context("failed to initialize call controller",
                             co_await call::CallController::start(db, *daemon->sip, std::move(settings))));
  co_return {};
}

}  // namespace kelvaron::kelvarond
