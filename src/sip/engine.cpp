#include "sip/engine.h"

#include "base/log.h"
#include "net/network.h"
#include "runtime/blocking.h"
#include "sip/incoming.h"
#include "sip/join_tasks.h"
#include "sip/stack/stack_driver.h"
#include "sip/started_engine.h"
#include "sip/stun_probe.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view log_target = "kelvaron_sip::engine";
constexpr std::string_view nat_log_target = "kelvaron_sip::nat";

bool uses_stun(const SipEngineConfig& config) {
  return config.stun_server && !config.public_ip;
}

/// Asks from the SIP port before the stack binds it, so that the very first REGISTER has the right Contact.
Task<std::optional<net::SocketAddress>> stun_preflight(const SipEngineConfig* config) {
  if (!uses_stun(*config) || config->sip_port == 0) co_return std::nullopt;
  const auto mapped = co_await probe_rtp_mapping(*config->stun_server, config->bind_ip, config->sip_port);
  if (!mapped) {
    LOG_WARN(nat_log_target, "NAT: no answer to the STUN pre-flight; relying on REGISTER responses",
             {"stun_server", config->stun_server});
  }
  co_return mapped;
}

Task<> refresh_periodically(std::shared_ptr<Allowlist> allowlist) {
  for (runtime::Interval interval(Allowlist::refresh_period);;) {
    co_await interval;
    co_await allowlist->refresh();
  }
}

/// To which no media may go. New interfaces and addresses are seen this long after they come at the latest.
constexpr Duration broadcast_reread_period = 5s;

using Broadcasts = std::shared_ptr<std::vector<net::IpAddress>>;

/// The kernel is asked off the loop; the list is changed on it, where the parser is handed it.
Task<> read_broadcasts(Broadcasts broadcasts) {
  *broadcasts = co_await runtime::run_blocking(net::read_interface_broadcasts);
}

Task<> reread_broadcasts_periodically(Broadcasts broadcasts) {
  for (runtime::Interval interval(broadcast_reread_period);;) {
    co_await interval;
    co_await read_broadcasts(broadcasts);
  }
}

Task<> until_cancelled(runtime::CancellationToken stop, Task<> task) {
  co_await runtime::select_in_order(stop.cancelled(), std::move(task));
}

/// Keeps the engine for as long as a task that refers to its parts runs.
template <class T>
Task<T> holding([[maybe_unused]] SipEngine engine, Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace

// The engine's own tasks hold its parts or a weak pointer, never the State, so that the last handle ends them.
struct SipEngine::State : std::enable_shared_from_this<State> {
  State(SipEngineConfig settings, net::SocketAddress bound, const StackHandle& stack)
      : config(std::move(settings)),
        local(bound),
        nat(std::make_shared<NatState>(local, config.public_ip)),
        allowlist(std::make_shared<Allowlist>(config.extra_allowed_cidrs)),
        dialogs(stack),
        endpoints(runtime::Loop::current(), {stack, nat, allowlist, counters, events}) {}

  void spawn(Task<> task) { tasks.lock()->emplace_back(runtime::spawn(until_cancelled(stop, std::move(task)))); }

  StackHooks hooks() {
    return {.admits = [list = allowlist](const net::IpAddress& source) { return list->contains(source); },
            .on_stranger = [counted = counters] { ++counted->allowlist_drops; },
            .own_address = [state = nat](const net::IpAddress& peer) { return state->announced_addr(peer); },
            .on_request =
                [weak = weak_from_this()](Stack& stack, Received request) {
                  if (auto self = weak.lock()) answer_request(SipEngine(std::move(self)), stack, std::move(request));
                },
            .credentials_for =
                [weak = weak_from_this()](const net::IpAddress& source, const std::string& user) {
                  const auto self = weak.lock();
                  return self ? self->endpoints.credentials_for(source, user) : Credentials();
                },
            .on_inbound_end =
                [bus = events](const std::string& call_id, Termination termination) {
                  bus->publish(CallEnded{call_id, call_end_reason(termination)});
                },
            .interface_broadcasts = [held = broadcasts] { return std::span<const net::IpAddress>(*held); }};
  }

  Task<> shutdown(Duration budget) {
    LOG_INFO(log_target, "SIP engine shutting down", {"budget", base::duration_text(budget)});
    const Instant deadline = runtime::deadline_after(budget);
    co_await endpoints.stop_all(budget / 2);
    stop.cancel();
    auto running = std::exchange(*tasks.lock(), {});
    co_await join_tasks_with_deadline(std::move(running), runtime::time_until(deadline));
    events->close();
    LOG_INFO(log_target, "SIP engine stopped");
  }

  Task<net::SocketAddress> announced_rtp_addr(net::UdpSocket* rtp_socket, net::IpAddress peer) const {
    const uint16_t port = rtp_socket->local_address().port;
    if (uses_stun(config)) {
      if (const auto mapped = co_await probe_rtp_mapping(*config.stun_server, rtp_socket)) co_return *mapped;
      LOG_WARN(nat_log_target,
               "NAT: STUN probe of RTP port failed; announcing learned IP + local port (assumes port-preserving NAT)",
               {"local_rtp_port", port}, {"stun_server", config.stun_server});
    }
    co_return net::SocketAddress{nat->announced_addr(peer).ip, port};
  }

  const SipEngineConfig config;
  const net::SocketAddress local;
  const std::shared_ptr<SipCounters> counters = std::make_shared<SipCounters>();
  const std::shared_ptr<EventBus> events = std::make_shared<EventBus>(counters);
  const std::shared_ptr<NatState> nat;
  const std::shared_ptr<Allowlist> allowlist;
  const Broadcasts broadcasts = std::make_shared<std::vector<net::IpAddress>>();  // On the SIP loop only.
  const DialogLayer dialogs;
  EndpointRegistry endpoints;
  const media::RtpPortPool rtp_ports{config.rtp_port_range};
  const runtime::CancellationToken stop;
  base::Guarded<std::vector<runtime::ScopedTask>> tasks;
};

Task<SipResult<StartedEngine>> SipEngine::start(SipEngineConfig config) {
  const auto mapped = co_await stun_preflight(&config);
  const net::SocketAddress address{config.bind_ip, config.sip_port};
  auto socket = bind_sip_socket(address);
  if (!socket) co_return fail(SipError(SipError::Kind::Transport, fmt::format("bind {}: {}", address, socket.error())));

  auto [sender, commands] = runtime::unbounded_channel<StackHandle::Command>();
  const StackHandle stack(std::move(sender));
  const auto state = std::make_shared<State>(std::move(config), socket->local_address(), stack);
  EventReceiver events = state->events->open();
  if (mapped) state->nat->learn(*mapped);
  co_await read_broadcasts(state->broadcasts);  // Before the first offer can come.

  state->spawn(run_stack(std::move(*socket), stack, std::move(commands), state->hooks()));
  if (uses_stun(state->config)) state->spawn(check_symmetric_nat(*state->config.stun_server, address.ip));
  for (const core::TrunkConfig& trunk : state->config.trunks) {
    CO_TRY(state->endpoints.start(trunk, EndpointSource::Config, 0, true));
  }
  co_await state->allowlist->refresh();
  state->spawn(refresh_periodically(state->allowlist));
  state->spawn(reread_broadcasts_periodically(state->broadcasts));
  LOG_INFO(log_target, "SIP engine listening", {"address", state->local}, {"announced", state->nat->announced_addr()});
  co_return StartedEngine{SipEngine(state), std::move(events)};
}

Task<> SipEngine::shutdown(Duration budget) const {
  return holding(*this, state_->shutdown(budget));
}

Task<net::SocketAddress> SipEngine::announced_rtp_addr(net::UdpSocket* rtp_socket, net::IpAddress peer) const {
  return holding(*this, state_->announced_rtp_addr(rtp_socket, peer));
}

Task<SipResult<>> SipEngine::replace_endpoint(core::TrunkConfig trunk, uint64_t keepalive_secs, bool active) const {
  return runtime::run_to_completion(holding(*this, endpoints().replace(std::move(trunk), keepalive_secs, active)));
}

Task<SipResult<>> SipEngine::remove_endpoint(std::string name) const {
  return runtime::run_to_completion(holding(*this, endpoints().remove(std::move(name))));
}

const SipEngineConfig& SipEngine::config() const {
  return state_->config;
}

net::SocketAddress SipEngine::local_address() const {
  return state_->local;
}

const DialogLayer& SipEngine::dialogs() const {
  return state_->dialogs;
}

EndpointRegistry& SipEngine::endpoints() const {
  return state_->endpoints;
}

Allowlist& SipEngine::allowlist() const {
  return *state_->allowlist;
}

const NatState& SipEngine::nat() const {
  return *state_->nat;
}

SipCounters& SipEngine::counters() const {
  return *state_->counters;
}

EventBus& SipEngine::events() const {
  return *state_->events;
}

const media::RtpPortPool& SipEngine::rtp_ports() const {
  return state_->rtp_ports;
}

}  // namespace kelvaron::sip
