#include "kelvarond/startup.h"

#include "base/file.h"
#include "base/log.h"
#include "core/config_loader.h"
#include "firewall/overlap.h"
#include "kelvarond/ai_backends.h"
#include "kelvarond/background_tasks.h"
#include "kelvarond/controller_setup.h"
#include "kelvarond/http_task.h"

namespace kelvaron::kelvarond {
namespace {

using base::with_context;

Result<> create_data_dir(Daemon& daemon) {
  daemon.data_dir = daemon.config.daemon.data_dir.value_or("./data");
  return with_context(fmt::format("failed to create data_dir {}", daemon.data_dir),
                      base::create_directories(daemon.data_dir, 0777));
}

Task<Result<>> open_database(Daemon* daemon) {
  const std::filesystem::path path = daemon->data_dir / "kelvaron.db";
  CO_TRY_ASSIGN(daemon->db, with_context("failed to open SQLite database", co_await store::Db::open(path)));
  LOG_INFO(log_target, "database ready", {"db", path});
  co_return {};
}

Task<Result<>> start_firewall(Daemon* daemon, core::PortRange rtp_range) {
  const core::Config& config = daemon->config;
  auto service = co_await firewall::FirewallService::start(config.firewall, config.daemon.rtp_port_range,
                                                           std::make_shared<firewall::SystemNftRunner>());
  CO_TRY_ASSIGN(daemon->firewall, with_context("failed to initialize dynamic nftables firewall", std::move(service)));
  if (daemon->firewall.handle().enabled()) firewall::warn_of_overlaps(rtp_range, config.daemon.sip_port);
  co_return {};
}

Task<Result<>> start_sip_engine(Daemon* daemon, sip::SipEngineConfig config) {
  CO_TRY_ASSIGN(sip::StartedEngine started,
                with_context("failed to start SIP engine", co_await sip::SipEngine::start(std::move(config))));
  daemon->sip = std::move(started.engine);
  daemon->sip_events = std::move(started.events);
  co_return {};
}

}  // namespace

Task<Result<>> start_up(Daemon* daemon) {
  CO_TRY_ASSIGN(daemon->config, with_context("failed to load configuration", core::load_config()));
  CO_TRY_ASSIGN(sip::SipEngineConfig sip_config,
                with_context("invalid SIP configuration", sip::SipEngineConfig::from_config(daemon->config)));
  LOG_INFO(log_target, "configuration loaded", {"trunks", sip_config.trunks.size()}, {"sip_port", sip_config.sip_port});

  CO_TRY(create_data_dir(*daemon));

  daemon->ai_registry = build_ai_registry(daemon->config);

  const core::PortRange rtp_range = sip_config.rtp_port_range;
  daemon->rtp_pair_capacity = rtp_range.pair_count();
  CO_TRY(co_await start_firewall(daemon, rtp_range));

  CO_TRY(co_await start_sip_engine(daemon, std::move(sip_config).with_firewall(daemon->firewall.handle())));

  CO_TRY(co_await open_database(daemon));

  CO_TRY(co_await start_controller(daemon));

  start_background_tasks(*daemon);
  start_http_server(*daemon);
  co_return {};
}

}  // namespace kelvaron::kelvarond
