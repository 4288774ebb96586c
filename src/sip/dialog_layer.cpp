#include "sip/dialog_layer.h"

#include <algorithm>

#include "base/text.h"
#include "sip/stack/inbound_session.h"
#include "sip/stack/outbound_session.h"

namespace kelvaron::sip {

struct DialogHandle::Owner {
  Owner(StackHandle stack_handle, std::shared_ptr<DialogLink> dialog_link)
      : stack(std::move(stack_handle)), link(std::move(dialog_link)) {}
  Owner(const Owner&) = delete;
  ~Owner() { abandon(); }

  /// Runs `action` on the SIP loop, unless the dialog has gone by then.
  template <class Session = InviteSession, class Action>
  void post(Action action) const {
    stack.post([target = link, action = std::move(action)](Stack* /*stack*/) mutable {
      if (const auto session = target->session.lock()) action(static_cast<Session&>(*session));
    });
  }

  void abandon() const {
    if (!link->ended.is_cancelled()) post([](InviteSession& session) { session.hang_up({}); });
  }

  Result<> take_decision() const {
    if (link->decided.exchange(true)) return fail(base::Error("the INVITE is no longer pending"));
    return {};
  }

  // Static, so that the task keeps the dialog however long the handle lives.
  static Task<Result<>> hangup(std::shared_ptr<const Owner> self) {
    auto [reply, outcome] = runtime::oneshot<Result<>>();
    self->post([reply = std::move(reply)](InviteSession& session) mutable { session.hang_up(std::move(reply)); });
    co_return (co_await outcome.recv()).value_or(fail(base::Error("the dialog has already ended")));
  }

  static Task<Result<std::optional<uint16_t>>> request(std::shared_ptr<const Owner> self, Message message) {
    CO_TRY(check_headers(message.headers));
    auto [reply, outcome] = runtime::oneshot<Result<uint16_t>>();
    self->post([message = std::move(message), reply = std::move(reply)](InviteSession& session) mutable {
      session.send_request(std::move(message), std::move(reply));
    });
    const auto status = co_await outcome.recv();
    if (!status) co_return std::nullopt;
    if (!*status) co_return fail(status->error());
    co_return **status;
  }

  StackHandle stack;
  std::shared_ptr<DialogLink> link;
};

DialogHandle::DialogHandle(StackHandle stack, std::shared_ptr<DialogLink> link)
    : owner_(std::make_shared<const Owner>(std::move(stack), std::move(link))) {}

Task<Result<>> DialogHandle::hangup() const {
  return Owner::hangup(owner_);
}

void DialogHandle::abandon() const {
  owner_->abandon();
}

Task<Result<std::optional<uint16_t>>> DialogHandle::request(std::string method, Headers headers,
                                                            std::string body) const {
  return Owner::request(owner_, {.method = std::move(method), .headers = std::move(headers), .body = std::move(body)});
}

runtime::CancellationToken DialogHandle::ended() const {
  return owner_->link->ended;
}

runtime::CancellationToken DialogHandle::over() const {
  return owner_->link->over;
}

uint16_t DialogHandle::transfer_status() const {
  return owner_->link->transfer_status;
}

runtime::Notify DialogHandle::transfer_notified() const {
  return owner_->link->transfer_notified;
}

media::PeerHold DialogHandle::peer_hold() const {
  return owner_->link->peer_hold;
}

Result<> ServerDialog::accept(Headers headers, std::string sdp_answer) const {
  TRY(check_headers(headers));
  TRY(owner().take_decision());
  owner().post<InboundSession>([headers = std::move(headers), sdp = std::move(sdp_answer)](InboundSession& session) {
    session.accept(headers, sdp);
  });
  return {};
}

Result<> ServerDialog::reject(uint16_t status) const {
  if (status < 300 || status > 699) return fail(base::Error(fmt::format("{} is not a refusal", status)));
  TRY(owner().take_decision());
  owner().post<InboundSession>([status](InboundSession& session) { session.reject(status); });
  return {};
}

runtime::Notify ServerDialog::refreshed() const {
  return owner().link->refreshed;
}

Result<PlacedInvite> DialogLayer::invite(InviteOptions options) const {
  if (!is_valid_call_id(options.call_id)) {
    return fail(base::Error(fmt::format("invalid Call-ID {}", base::quoted(options.call_id))));
  }
  auto link = std::make_shared<DialogLink>();
  auto [report, states] = runtime::unbounded_channel<DialogState>();
  const bool posted = stack_.post([link, options = std::move(options), report = std::move(report)](Stack* stack) {
    std::make_shared<OutboundSession>(*stack, link, options, report)->start();
  });
  if (!posted) return fail(StackHandle::stopped());
  return PlacedInvite{ClientDialog(stack_, std::move(link)), std::move(states)};
}

Task<size_t> DialogLayer::dialog_count() const {
  auto [reply, count] = runtime::oneshot<size_t>();
  stack_.post([reply = std::move(reply)](Stack* stack) mutable { reply.send(stack->dialog_count()); });
  co_return (co_await count.recv()).value_or(0);
}

}  // namespace kelvaron::sip
