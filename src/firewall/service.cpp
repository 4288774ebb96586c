#include "firewall/service.h"

#include "base/log.h"
#include "firewall/scripts.h"
#include "firewall/worker.h"
#include "runtime/select.h"

namespace kelvaron::firewall {
namespace {

constexpr std::string_view log_target = "kelvaron_firewall::service";

constexpr Duration command_timeout = 5s;

FirewallResult<FirewallWorker::Settings> worker_settings(const core::FirewallConfig& config,
                                                         std::string_view rtp_port_range) {
  const auto range = core::parse_port_range(rtp_port_range);
  if (!range) return fail(FirewallError::config(range.error().to_string()));
  const uint64_t timeout_secs = config.active_port_timeout_secs;
  if (timeout_secs < 30 || timeout_secs > 3600) {
    return fail(FirewallError::config("active_port_timeout_secs must be between 30 and 3600 seconds"));
  }
  // An open port outlives one heartbeat that fails.
  return FirewallWorker::Settings{*range, timeout_secs, base::saturating_seconds(timeout_secs / 3), command_timeout};
}

}  // namespace

Task<FirewallResult<FirewallService>> FirewallService::start(core::FirewallConfig config, std::string rtp_port_range,
                                                             std::shared_ptr<const NftRunner> runner) {
  FirewallService service;
  if (config.mode == core::FirewallMode::Disabled) {
    LOG_INFO(log_target, "dynamic nftables firewall is disabled");
    co_return service;
  }
  if (const Platform platform = runner->platform(); platform != Platform::Linux) {
    co_return fail(FirewallError::unsupported_platform(to_string(platform)));
  }
  CO_TRY(runner->ensure_available());
  CO_TRY_ASSIGN(const auto settings, worker_settings(config, rtp_port_range));
  const core::PortRange range = settings.rtp_range;
  CO_TRY(co_await runner->apply(nft_setup_script(range.start, range.end), command_timeout));

  auto [sender, receiver] = runtime::channel<FirewallCommand>(std::clamp<size_t>(range.pair_count(), 16, 8192));
  service.worker_ = runtime::spawn(FirewallWorker::run({std::move(receiver), std::move(runner), settings}));
  service.handle_ = FirewallHandle(std::move(sender));
  LOG_INFO(log_target, "dynamic nftables firewall initialized", {"rtp_range", rtp_port_range},
           {"active_port_timeout_secs", config.active_port_timeout_secs});
  co_return service;
}

Task<FirewallResult<>> FirewallService::shutdown(Duration budget) {
  const Instant deadline = runtime::deadline_after(budget);
  const FirewallResult<> flushed = co_await handle_.shutdown(budget);
  const runtime::TaskHandle<> worker = std::exchange(worker_, {});
  if (!worker) co_return flushed;

  const auto joined = co_await runtime::timeout_at(deadline, worker.join());
  if (!joined) worker.abort();
  CO_TRY(flushed);
  if (!joined) co_return fail(FirewallError::timeout(budget));
  if (!*joined) {
    co_return fail(FirewallError::command_failed(fmt::format("firewall worker join failed: {}", joined->error())));
  }
  co_return flushed;
}

}  // namespace kelvaron::firewall
