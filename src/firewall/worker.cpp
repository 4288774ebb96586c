#include "firewall/worker.h"

#include "base/log.h"
#include "core/call_stats.h"
#include "firewall/scripts.h"
#include "runtime/select.h"

namespace kelvaron::firewall {
namespace {

using core::CallStats;

constexpr std::string_view log_target = "kelvaron_firewall::worker";

void ack_open(Open& open, FirewallResult<> outcome) {
  if (open.reply.send(std::move(outcome))) return;
  LOG_DEBUG(log_target, "firewall open acknowledgement receiver was already dropped", {"port", open.port},
            {"generation", open.generation});
}

FirewallResult<> check_port(uint16_t port, core::PortRange range) {
  if (port % 2 != 0) return fail(FirewallError::invalid_port(port, "odd RTCP ports are reserved and cannot be opened"));
  if (range.contains(port)) return {};
  return fail(FirewallError::invalid_port(
      port, fmt::format("port outside configured RTP range {}-{}", range.start, range.end)));
}

}  // namespace

Task<> FirewallWorker::run(FirewallWorker worker) {
  runtime::Interval heartbeats(worker.settings_.heartbeat_period);
  std::optional<Shutdown> shutdown;
  while (!shutdown) {
    auto event = co_await runtime::select(heartbeats, worker.receiver_.recv());
    if (std::holds_alternative<runtime::Tick>(event)) {
      co_await worker.heartbeat();
      continue;
    }
    auto& command = std::get<std::optional<FirewallCommand>>(event);
    if (!command) break;
    Batch batch{.candidate = worker.leases_};
    shutdown = worker.drain_batch(*std::move(command), batch);
    co_await worker.apply_batch(std::move(batch));
  }

  const FirewallResult<> flushed = co_await worker.flush_on_shutdown();
  if (shutdown && !shutdown->reply.send(flushed)) {
    LOG_DEBUG(log_target, "firewall shutdown acknowledgement receiver was dropped");
  } else if (!shutdown && !flushed) {
    LOG_WARN(log_target, "firewall worker stopped after its channel closed without a successful active-set flush");
  }
}

std::optional<Shutdown> FirewallWorker::drain_batch(FirewallCommand first, Batch& batch) {
  for (std::optional command = std::move(first); command; command = receiver_.try_recv()) {
    if (auto* shutdown = std::get_if<Shutdown>(&*command)) return std::move(*shutdown);
    if (auto* open = std::get_if<Open>(&*command)) {
      add_to_batch(std::move(*open), batch);
    } else {
      add_to_batch(std::get<Close>(*command), batch);
    }
  }
  return std::nullopt;
}

void FirewallWorker::add_to_batch(Open open, Batch& batch) const {
  if (auto valid = check_port(open.port, settings_.rtp_range); !valid) {
    ack_open(open, std::move(valid));
    return;
  }
  batch.candidate[open.port] = open.generation;
  batch.accepted.push_back(std::move(open));
}

void FirewallWorker::add_to_batch(Close close, Batch& batch) {
  const auto lease = batch.candidate.find(close.port);
  if (lease == batch.candidate.end() || lease->second != close.generation) {
    LOG_DEBUG(log_target, "stale or unleased close request ignored by firewall worker", {"port", close.port},
              {"generation", close.generation});
    return;
  }
  batch.candidate.erase(lease);
  ++batch.closed;
}

Task<> FirewallWorker::apply_batch(Batch batch) {
  const size_t opened = batch.accepted.size();
  if (opened == 0 && batch.closed == 0) co_return;
  const FirewallResult<> outcome = co_await resync(batch.candidate);
  if (!outcome) {
    CallStats::global().firewall_update_failures.add();
    LOG_WARN(log_target, "nftables batch update failed, rolling back candidate state",
             {"err", outcome.error().debug_text()}, {"opened", opened}, {"closed", batch.closed});
    for (Open& open : batch.accepted) ack_open(open, outcome);
    co_return;
  }
  // The openers hear first: their calls are waiting on it.
  leases_ = std::move(batch.candidate);
  for (Open& open : batch.accepted) ack_open(open, outcome);
  CallStats::global().set_firewall_active_ports(leases_.size());
  LOG_DEBUG(log_target, "nftables batch update applied", {"opened", opened}, {"closed", batch.closed},
            {"active", leases_.size()});
}

Task<> FirewallWorker::heartbeat() {
  if (leases_.empty()) co_return;
  if (const FirewallResult<> outcome = co_await resync(leases_)) {
    LOG_DEBUG(log_target, "nftables active ports heartbeat refreshed", {"active", leases_.size()});
  } else {
    CallStats::global().firewall_update_failures.add();
    LOG_WARN(log_target, "nftables active ports heartbeat update failed", {"err", outcome.error().debug_text()});
  }
}

Task<FirewallResult<>> FirewallWorker::flush_on_shutdown() {
  FirewallResult<> outcome = co_await runner_->apply(nft_flush_script(), settings_.command_timeout);
  if (outcome) {
    leases_.clear();
    CallStats::global().set_firewall_active_ports(0);
    LOG_INFO(log_target, "nftables active_ports cleanly flushed (guard table remains installed)");
  } else {
    CallStats::global().firewall_update_failures.add();
    LOG_ERROR(log_target, "failed to flush nftables active_ports on clean shutdown",
              {"err", outcome.error().debug_text()});
  }
  co_return outcome;
}

Task<FirewallResult<>> FirewallWorker::resync(const Leases& leases) const {
  std::vector<uint16_t> ports;
  ports.reserve(leases.size());
  for (const auto& [port, generation] : leases) ports.push_back(port);
  return runner_->apply(nft_resync_script(ports, settings_.active_port_timeout_secs), settings_.command_timeout);
}

}  // namespace kelvaron::firewall
