#include "firewall/handle.h"

#include "base/log.h"
#include "base/scope_guard.h"
#include "runtime/select.h"

namespace kelvaron::firewall {
namespace {

constexpr std::string_view log_target = "kelvaron_firewall::service";

constexpr Duration open_enqueue_limit = 3s;
constexpr Duration open_reply_limit = 5s;

/// The outcome of waiting at most `limit` for room in the channel.
FirewallResult<> enqueued(std::optional<bool> sent, Duration limit) {
  if (!sent) return fail(FirewallError::timeout(limit));
  if (!*sent) return fail(FirewallError::worker_closed());
  return {};
}

/// The outcome of waiting at most `limit` for the worker's reply.
FirewallResult<> answered(std::optional<std::optional<FirewallResult<>>> reply, Duration limit) {
  if (!reply) return fail(FirewallError::timeout(limit));
  if (!*reply) return fail(FirewallError::worker_closed());
  return **std::move(reply);
}

}  // namespace

uint64_t next_lease_generation() {
  static std::atomic<uint64_t> next = 1;
  uint64_t generation = next;
  while (!next.compare_exchange_weak(generation, std::max<uint64_t>(generation + 1, 1))) {
  }
  return generation;
}

Task<FirewallResult<std::optional<FirewallLease>>> FirewallHandle::open_port(FirewallHandle handle, uint16_t port) {
  if (!handle.enabled()) co_return std::nullopt;
  const uint64_t generation = next_lease_generation();
  auto [reply, answer] = runtime::oneshot<FirewallResult<>>();
  CO_TRY(enqueued(
      co_await runtime::timeout(open_enqueue_limit, handle.sender_.send(Open{port, generation, std::move(reply)})),
      open_enqueue_limit));

  // The worker may yet apply the Open, whatever becomes of this wait.
  base::ScopeGuard undo([&] { handle.close(port, generation); });
  CO_TRY(answered(co_await runtime::timeout(open_reply_limit, answer.recv()), open_reply_limit));
  undo.dismiss();
  co_return FirewallLease{handle, port, generation};
}

void FirewallHandle::close(uint16_t port, uint64_t generation) const {
  if (!enabled()) return;
  const runtime::SendStatus status = sender_.try_send(Close{port, generation});
  if (status == runtime::SendStatus::Sent) return;
  LOG_WARN(log_target, "failed to enqueue firewall close: worker channel full or closed", {"port", port},
           {"generation", generation}, {"e", status == runtime::SendStatus::Full ? "Full(..)" : "Closed(..)"});
}

Task<FirewallResult<>> FirewallHandle::shut_down(FirewallHandle handle, Duration budget) {
  if (!handle.enabled()) co_return FirewallResult<>();
  const Instant deadline = runtime::deadline_after(budget);
  auto [reply, answer] = runtime::oneshot<FirewallResult<>>();
  CO_TRY(enqueued(co_await runtime::timeout_at(deadline, handle.sender_.send(Shutdown{std::move(reply)})), budget));
  co_return answered(co_await runtime::timeout_at(deadline, answer.recv()), budget);
}

}  // namespace kelvaron::firewall
