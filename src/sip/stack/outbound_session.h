#pragma once

#include <map>

#include "sip/dialog_layer.h"
#include "sip/stack/invite_session.h"

namespace kelvaron::sip {

/// A call that we make (RFC 3261 §13.2). The INVITE's transaction keeps it for a while after its end, so that late
/// answers are still acknowledged and hung up.
class OutboundSession final : public InviteSession {
 public:
  OutboundSession(Stack& stack, std::shared_ptr<DialogLink> link, InviteOptions options,
                  runtime::Sender<DialogState> states);

  /// Enters the stack and sends the INVITE.
  void start();

 private:
  void end_early() override;
  void receive_early_bye() override { end_early(); }
  [[nodiscard]] Message refuse_early_offer(const Received& request) const override {
    return make_response(request, 491);
  }
  void report(DialogState state) override;

  void send_invite();
  void send_cancel();
  void receive_outcome(const ClientTransactions::Outcome& outcome);
  void receive_provisional(const Received& response);
  void receive_answer(const Received& response);
  void receive_refusal(const Received& response);

  const InviteOptions options_;
  runtime::Sender<DialogState> states_;
  Authenticator authenticator_{options_.credentials};
  uint32_t cseq_ = 0;
  Message invite_;  // As last sent.
  ClientTransactions::Key transaction_;
  bool proceeding_ = false;  // The last INVITE has had a provisional response, so it can be cancelled (§9.1).
  bool cancelling_ = false;
  Timer cancel_timeout_{stack_.transport().timers};
  std::map<std::string, std::shared_ptr<Dialog>> answered_;  // By remote tag: the INVITE may have been forked.
};

}  // namespace kelvaron::sip
