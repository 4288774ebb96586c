#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/scope_guard.h"
#include "runtime/oneshot.h"
#include "runtime/spawn.h"
#include "store/call_error.h"

namespace kelvaron::call {

using store::CallError;
using store::CallResult;

/// Whether the controller's memory can be trusted to agree with the database. Set once by reconciliation; once it has
/// been cleared, new calls are refused until the next start.
using Readiness = std::shared_ptr<std::atomic<bool>>;

namespace detail {

template <class T>
struct ReplyOf {
  using Type = CallResult<T>;
};
template <class T>
struct ReplyOf<CallResult<T>> {
  using Type = CallResult<T>;
};

}  // namespace detail

/// The way to a State that one task owns. A request is a member function of the State, applied whole before the next,
/// so the State is a plain class without a lock. The task ends when the last handle has gone.
///
/// The State gives `log_target`, `end_message`, and `unavailable()`, the error for a request that cannot be served.
template <class State>
class ActorHandle {
 public:
  using Message = std::move_only_function<void(State&)>;

  template <class Method, class... Arguments>
  using Reply = detail::ReplyOf<std::invoke_result_t<Method, State&, Arguments...>>::Type;

  /// On a loop.
  static ActorHandle spawn(std::unique_ptr<State> state, Readiness ready) {
    auto [sender, receiver] = runtime::channel<Message>(queue_capacity);
    runtime::Loop& loop = runtime::Loop::current().runtime().next_loop();
    runtime::spawn_on(loop, serve(std::move(state), std::move(receiver), ready));
    return ActorHandle(std::move(sender), std::move(ready), loop);
  }

  /// `co_await actor.request(&CallProjection::get_call, call_id)`. A requester that stops waiting does not undo it.
  template <class Method, class... Arguments>
  Task<Reply<Method, Arguments...>> request(Method method, Arguments... arguments) const {
    auto [reply, answer] = runtime::oneshot<Reply<Method, Arguments...>>();
    co_await sender_.send([method, ... held = std::move(arguments), reply = std::move(reply)](State& state) mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Method, State&, Arguments...>>) {
        std::invoke(method, state, std::move(held)...);
        reply.send({});
      } else {
        reply.send(std::invoke(method, state, std::move(held)...));
      }
    });
    if (auto result = co_await answer.recv()) co_return std::move(*result);
    mark_not_ready();
    co_return fail(State::unavailable());
  }

  /// For destructors: never waits, and gives no reply. False when the actor has gone.
  bool post(Message message) const {
    const runtime::SendStatus status = sender_.try_send(std::move(message));
    // NOLINTNEXTLINE(bugprone-use-after-move): a refused message is not moved from.
    if (status == runtime::SendStatus::Full) runtime::spawn_on(*loop_, deliver(sender_, std::move(message)));
    if (status == runtime::SendStatus::Closed) mark_not_ready();
    return status != runtime::SendStatus::Closed;
  }

  void mark_not_ready() const { *ready_ = false; }

 private:
  static constexpr size_t queue_capacity = 1024;

  ActorHandle(runtime::Sender<Message> sender, Readiness ready, runtime::Loop& loop)
      : sender_(std::move(sender)), ready_(std::move(ready)), loop_(&loop) {}

  static Task<> serve(std::unique_ptr<State> state, runtime::Receiver<Message> messages, Readiness ready) {
    const base::ScopeGuard no_longer_ready([&ready] { *ready = false; });
    while (auto message = co_await messages.recv()) (*message)(*state);
    LOG_INFO(State::log_target, State::end_message);
  }

  static Task<> deliver(runtime::Sender<Message> sender, Message message) { co_await sender.send(std::move(message)); }

  runtime::Sender<Message> sender_;
  Readiness ready_;
  runtime::Loop* loop_;
};

}  // namespace kelvaron::call
