#include "sip/stack/stack_handle.h"

#include "base/scope_guard.h"
#include "sip/stack/stack.h"

namespace kelvaron::sip {

Task<Result<Received>> StackHandle::request(Message message, net::SocketAddress to) const {
  auto [reply, outcomes] = runtime::channel<ClientTransactions::Outcome>(1);
  const auto key = std::make_shared<ClientTransactions::Key>();  // Touched only on the SIP loop.
  post([key, message = std::move(message), to, reply = std::move(reply)](Stack* stack) mutable {
    *key = stack->send_request(std::move(message), to, [reply](const auto& outcome) { reply.try_send(outcome); });
  });
  // A late repeat of an abandoned un-REGISTER would remove the binding of the endpoint that took its place.
  base::ScopeGuard abandon(
      [handle = *this, key] { handle.post([key](Stack* stack) { stack->clients().abandon(*key); }); });
  auto outcome = co_await outcomes.recv();
  abandon.dismiss();
  if (!outcome) co_return fail(stopped());
  if (!*outcome) co_return fail(base::Error(outcome->error().to_string()));
  co_return std::move(**outcome);
}

}  // namespace kelvaron::sip
