#include "sip/stack/inbound_session.h"

#include "base/random.h"
#include "sip/call_log_targets.h"
#include "sip/stack/session_expires.h"

namespace kelvaron::sip {

InboundSession::InboundSession(Stack& stack, std::shared_ptr<DialogLink> link, Received invite, RemoteSdp offer)
    : InviteSession(stack, std::move(link), invite.call_id, inbound_call_log),
      invite_(std::make_unique<Received>(std::move(invite))),
      offer_(std::move(offer)) {}

void InboundSession::ring() {
  const Received& invite = *invite_;
  const StackHooks& hooks = stack_.hooks();
  const std::string& user = invite.target.user();
  dialog_ = Dialog::establish(
      stack_,
      {.local = fmt::format("{};tag={}", invite.header("To").value(), local_tag()),
       .contact = fmt::format("<sip:kelvaron@{}>", hooks.own_address(invite.source.ip)),
       .peer = invite.reply_address(),
       .credentials = [&hooks, source = invite.source.ip, user] { return hooks.credentials_for(source, user); }},
      invite);
  if (const auto timer = session_expires_of(invite)) session_interval_ = timer->interval;
  enter_stack();
  stack_.count_ringing(true);
  stack_.respond(invite, make_dialog_response(invite, 180));
}

Received InboundSession::take_invite() {
  stack_.count_ringing(false);
  return std::move(*std::exchange(invite_, nullptr));
}

void InboundSession::accept(const Headers& headers, const std::string& sdp_answer) {
  if (!invite_) return;
  const Received invite = take_invite();
  Message response = make_dialog_response(invite, 200);
  response.add(headers);
  response.body = sdp_answer;
  sdp_.emplace(sdp_answer, offer_);
  link_->peer_hold.set(is_hold(offer_));
  phase_ = Phase::Established;
  send_answer(invite, response);
}

void InboundSession::reject(uint16_t status) {
  refuse(status, {Termination::Reason::Refused, status});
}

void InboundSession::refuse(uint16_t status, Termination termination) {
  if (!invite_) return;
  const Received invite = take_invite();
  stack_.respond(invite, make_response(invite, status, local_tag()));
  finish(termination);
}

// When a handle has decided first, its command is on the way and the CANCEL is simply too late.
void InboundSession::receive_cancel(const Received& cancel) {
  if (!invite_ || cancel.cseq != invite_->cseq || link_->decided.exchange(true)) return;
  refuse(487, {Termination::Reason::Cancelled});
}

void InboundSession::end_early() {
  reject(503);
}

void InboundSession::receive_early_bye() {
  refuse(487, {Termination::Reason::RemoteBye});
}

Message InboundSession::refuse_early_offer(const Received& request) const {
  constexpr uint32_t longest_wait_secs = 10;
  Message response = make_response(request, 500);
  response.add("Retry-After", std::to_string(base::random_integer<uint32_t>() % (longest_wait_secs + 1)));
  return response;
}

void InboundSession::report(DialogState state) {
  if (state.kind == DialogState::Kind::Terminated) {
    stack_.hooks().on_inbound_end(printable(call_id()), state.termination);
  }
}

}  // namespace kelvaron::sip
