#include "sip/stack/outbound_session.h"

#include "sip/call_log_targets.h"

namespace kelvaron::sip {
namespace {

using Kind = DialogState::Kind;
using Reason = Termination::Reason;

constexpr size_t max_forks = 16;

void ignore_outcome(const ClientTransactions::Outcome& /*outcome*/) {}

}  // namespace

OutboundSession::OutboundSession(Stack& stack, std::shared_ptr<DialogLink> link, InviteOptions options,
                                 runtime::Sender<DialogState> states)
    : InviteSession(stack, std::move(link), options.call_id, outbound_call_log),
      options_(std::move(options)),
      states_(std::move(states)) {}

void OutboundSession::start() {
  enter_stack();
  report({.kind = Kind::Calling});
  send_invite();
}

void OutboundSession::send_invite() {
  invite_ =
      make_request("INVITE", options_.callee.to_string(), fmt::format("<{}>;tag={}", options_.caller, local_tag()),
                   fmt::format("<{}>", options_.callee), call_id(), ++cseq_);
  invite_.add("Contact", fmt::format("<{}>", options_.contact));
  invite_.add("Allow", std::string(allowed_methods));
  authenticator_.sign(invite_);
  invite_.set_sdp(options_.sdp_offer);
  stack_.add_via(invite_, options_.destination);
  proceeding_ = false;
  const auto self = std::static_pointer_cast<OutboundSession>(shared_from_this());
  transaction_ = stack_.clients().start(invite_, options_.destination, [self, cseq = cseq_](const auto& outcome) {
    if (cseq == self->cseq_) self->receive_outcome(outcome);  // Else it was challenged, and another has taken over.
  });
}

void OutboundSession::receive_outcome(const ClientTransactions::Outcome& outcome) {
  if (outcome && !outcome->is_final()) return receive_provisional(*outcome);
  cancel_timeout_.stop();
  if (outcome) return outcome->is_success() ? receive_answer(*outcome) : receive_refusal(*outcome);

  Termination termination{cancelling_ ? Reason::Cancelled : Reason::Timeout};
  if (outcome.error().send_error) termination = {Reason::Refused, 503};  // RFC 3261 §8.1.3.1.
  finish(termination, fail(base::Error(fmt::format("INVITE: {}", outcome.error()))));
}

void OutboundSession::receive_provisional(const Received& response) {
  const bool is_first = !std::exchange(proceeding_, true);
  if (!cancelling_) {
    report({.kind = response.status == 100 ? Kind::Trying : Kind::Early, .status = response.status});
  } else if (is_first) {
    send_cancel();
  }
}

void OutboundSession::receive_answer(const Received& response) {
  if (const auto known = answered_.find(response.to.tag); known != answered_.end()) {
    return known->second->acknowledge(invite_, cseq_);
  }
  if (answered_.size() == max_forks) return;
  const auto dialog = Dialog::establish(stack_,
                                        {.local = std::string(invite_.header("From").value()),
                                         .contact = std::string(invite_.header("Contact").value()),
                                         .local_cseq = cseq_,
                                         .peer = options_.destination,
                                         .peer_is_proxy = options_.through_proxy,
                                         .credentials = [given = options_.credentials] { return given; }},
                                        response);
  answered_.emplace(response.to.tag, dialog);
  dialog->acknowledge(invite_, cseq_);
  if (phase_ != Phase::Early) return dialog->send({.method = "BYE"}, ignore_outcome);  // Too late.

  dialog_ = dialog;
  if (cancelling_) return send_bye(Reason::Cancelled);
  phase_ = Phase::Established;
  auto answer = parse_remote_sdp(response.body, stack_.hooks().interface_broadcasts());
  sdp_.emplace(options_.sdp_offer, answer ? std::optional(*answer) : std::nullopt);
  link_->peer_hold.set(answer && is_hold(*answer));
  report({.kind = Kind::Confirmed, .status = response.status, .source = response.source, .answer = std::move(answer)});
}

void OutboundSession::receive_refusal(const Received& response) {
  const bool is_challenge = authenticator_.accept_challenge(response);
  if (cancelling_ && (is_challenge || response.status == 487)) return finish({Reason::Cancelled});
  if (is_challenge) return send_invite();
  finish({Reason::Refused, response.status});
}

void OutboundSession::end_early() {
  if (!std::exchange(cancelling_, true) && proceeding_) send_cancel();
}

// The response to the CANCEL tells nothing: only that to the INVITE says whether the call came about.
void OutboundSession::send_cancel() {
  const Message cancel = make_companion("CANCEL", invite_, invite_.header("To").value());
  stack_.clients().start(cancel, options_.destination, ignore_outcome);
  cancel_timeout_.start(transaction_timeout, [this] {
    const auto self = shared_from_this();
    stack_.clients().abandon(transaction_);
    finish({Reason::Cancelled}, fail(base::Error("CANCEL: the INVITE got no final response")));
  });
}

void OutboundSession::report(DialogState state) {
  const bool is_last = state.kind == Kind::Terminated;
  states_.try_send(std::move(state));
  if (is_last) states_.reset();
}

}  // namespace kelvaron::sip
