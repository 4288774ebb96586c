#include "sip/stack/invite_session.h"

#include "base/log.h"
#include "base/text.h"
#include "sip/stack/key_press_info.h"
#include "sip/stack/screening.h"
#include "sip/stack/session_expires.h"
#include "sip/stack/sipfrag.h"

namespace kelvaron::sip {
namespace {

using Reason = Termination::Reason;

/// A 481 says that the peer has ended the dialog too, which is all that a BYE is after.
Result<> bye_result(const ClientTransactions::Outcome& outcome) {
  if (!outcome) return fail(base::Error(fmt::format("BYE: {}", outcome.error())));
  if (outcome->is_success() || outcome->status == 481) return {};
  return fail(base::Error(fmt::format("BYE refused with {}", outcome->status)));
}

}  // namespace

InviteSession::InviteSession(Stack& stack, std::shared_ptr<DialogLink> link, std::string call_id,
                             std::string_view call_log)
    : stack_(stack), link_(std::move(link)), call_id_(std::move(call_id)), call_log_(call_log) {}

void InviteSession::enter_stack() {
  link_->session = weak_from_this();
  stack_.add(shared_from_this());
}

bool InviteSession::matches(const Received& request) const {
  return request.call_id == call_id_ && (!dialog_ || request.from.tag == dialog_->remote_tag());
}

void InviteSession::receive(const Received& request) {
  const std::string& method = request.method;
  if (dialog_ && !dialog_->accept_cseq(request.cseq)) return stack_.respond(request, make_response(request, 500));
  if (method == "BYE") return receive_bye(request);
  if (const auto refusal = screen(request)) return stack_.respond(request, *refusal);

  if (method == "INVITE" || method == "UPDATE") {
    receive_refresh(request);
  } else if (method == "OPTIONS") {
    stack_.respond(request, answer_options(request));
    report({.kind = DialogState::Kind::Options});
  } else if (method == "INFO" || method == "NOTIFY") {
    stack_.respond(request, make_response(request, 200));
    if (method == "NOTIFY") note_transfer_progress(request);
    if (method == "INFO") note_key_press(request);
    report({.kind = method == "INFO" ? DialogState::Kind::Info : DialogState::Kind::Notify});
  } else {
    stack_.respond(request, refuse_method(request));
  }
}

void InviteSession::note_transfer_progress(const Received& notify) {
  // Another package's NOTIFY may carry a status line too; it says nothing of the transfer.
  const auto event = split_list(notify.header("Event").value_or(""), ';');
  if (event.empty() || !base::equals_ignore_case(event.front(), "refer")) return;
  const auto status = sipfrag_status(notify.body);
  if (!status || link_->transfer_status >= 200) return;
  link_->transfer_status = *status;
  link_->transfer_notified.notify();
}

// Nothing acts on key presses yet; the log tells that they arrived, as it does of those that come by RTP.
void InviteSession::note_key_press(const Received& info) const {
  if (const auto key = info_key_press(info.header("Content-Type").value_or(""), info.body)) {
    LOG_DEBUG(call_log_, "key press received by SIP INFO", {"call_id", printable(call_id_)}, {"digit", *key});
  }
}

void InviteSession::receive_bye(const Received& bye) {
  stack_.respond(bye, make_response(bye, 200));
  if (phase_ == Phase::Early) return receive_early_bye();
  link_->over.cancel();
  finish({phase_ == Phase::Established ? Reason::RemoteBye : bye_reason_});
}

void InviteSession::receive_refresh(const Received& request) {
  const bool is_invite = request.method == "INVITE";
  const std::string_view offer = base::trim(request.body);
  const bool negotiates = is_invite || !offer.empty();
  if (phase_ == Phase::Early) {
    return stack_.respond(request, negotiates ? refuse_early_offer(request) : make_response(request, 200));
  }
  if (phase_ != Phase::Established) return stack_.respond(request, make_response(request, 481));

  Message response = make_dialog_response(request, 200);
  if (negotiates) {
    auto sdp = sdp_->respond_to(offer, stack_.hooks().interface_broadcasts());
    if (!sdp) return stack_.respond(request, refuse_offer(request, sdp.error()));
    response.set_sdp(std::move(*sdp));
    link_->peer_hold.set(sdp_->peer_holds());
  }
  if (auto timer = session_expires_of(request)) {
    // The session timer keeps the interval of the set-up, so agreeing to a longer one would cut the call.
    timer->interval = std::min(timer->interval, session_interval_.value_or(timer->interval));
    response.add(timer->response_headers());
  }
  dialog_->refresh_target(request);
  if (is_invite) {
    send_answer(request, response);
    answer_in_ack_ = offer.empty();
  } else {
    stack_.respond(request, response);
  }
  link_->refreshed.notify();
  report({.kind = DialogState::Kind::Updated});
}

Message InviteSession::make_dialog_response(const Received& request, uint16_t status) const {
  Message response = make_response(request, status, local_tag_);
  response.copy_from(request, "Record-Route");
  response.add("Contact", dialog_->contact());
  response.add("Allow", std::string(allowed_methods));
  return response;
}

// A re-INVITE shows that the previous answer arrived, so this one simply takes its place.
void InviteSession::send_answer(const Received& invite, const Message& response) {
  stack_.respond(invite, response);
  answer_.start(response.serialize(), invite.reply_address(), t2);
  unacknowledged_cseq_ = invite.cseq;
  ack_timeout_.start(transaction_timeout, [this] {
    const auto self = shared_from_this();
    LOG_WARN(stack_log_target, "no ACK for our 200 OK, hanging up", {"call_id", printable(call_id_)});
    send_bye(Reason::Timeout);
    finish({Reason::Timeout}, fail(base::Error("the answer was never acknowledged")));
  });
}

void InviteSession::receive_ack(const Received& ack) {
  if (ack.cseq != unacknowledged_cseq_) return;
  if (answer_in_ack_) take_answer(ack);
  stop_answering();
  if (phase_ == Phase::AwaitingAckToClose) send_bye(Reason::LocalBye);
}

// Without a usable answer the media goes on as it was: the ACK ends the transaction all the same.
void InviteSession::take_answer(const Received& ack) {
  const std::string_view answer = base::trim(ack.body);
  if (answer.empty()) return;
  if (const auto taken = sdp_->take_answer(answer, stack_.hooks().interface_broadcasts()); !taken) {
    LOG_WARN(stack_log_target, "unusable SDP answer in the ACK, media left as it was", {"call_id", printable(call_id_)},
             {"error", taken.error().detail()});
    return;
  }
  link_->peer_hold.set(sdp_->peer_holds());
}

void InviteSession::stop_answering() {
  answer_in_ack_ = false;
  unacknowledged_cseq_.reset();
  answer_.stop();
  ack_timeout_.stop();
}

void InviteSession::hang_up(runtime::OneshotSender<Result<>> reply) {
  if (phase_ == Phase::Ended) return;
  if (reply) hanging_up_.push_back(std::move(reply));
  if (phase_ == Phase::Early) return end_early();
  if (phase_ != Phase::Established) return;
  if (unacknowledged_cseq_) {
    phase_ = Phase::AwaitingAckToClose;
  } else {
    send_bye(Reason::LocalBye);
  }
}

void InviteSession::send_bye(Reason reason) {
  phase_ = Phase::Closing;
  bye_reason_ = reason;
  dialog_->send({.method = "BYE"}, [self = shared_from_this(), reason](const ClientTransactions::Outcome& outcome) {
    self->finish({reason}, bye_result(outcome));
  });
  link_->over.cancel();
}

void InviteSession::send_request(Message content, runtime::OneshotSender<Result<uint16_t>> reply) {
  if (phase_ != Phase::Established) return;
  // What was told of an earlier REFER is not the news of this one.
  if (content.method == "REFER") link_->transfer_status = 0;
  const auto shared_reply = std::make_shared<decltype(reply)>(std::move(reply));
  dialog_->send(std::move(content), [shared_reply](const ClientTransactions::Outcome& outcome) {
    shared_reply->send(outcome ? Result<uint16_t>(outcome->status) : fail(base::Error(outcome.error().to_string())));
  });
}

void InviteSession::close() {
  hang_up({});
  if (phase_ == Phase::AwaitingAckToClose) send_bye(Reason::LocalBye);
  finish({phase_ == Phase::Early ? Reason::Cancelled : bye_reason_}, fail(StackHandle::stopped()));
}

void InviteSession::finish(Termination termination, const Result<>& outcome) {
  if (std::exchange(phase_, Phase::Ended) == Phase::Ended) return;
  stop_answering();
  stack_.remove(*this);
  link_->decided = true;
  link_->over.cancel();
  link_->ended.cancel();
  report({.kind = DialogState::Kind::Terminated, .termination = termination});
  for (auto& reply : std::exchange(hanging_up_, {})) reply.send(outcome);
}

}  // namespace kelvaron::sip
