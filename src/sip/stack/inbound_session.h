#pragma once

#include "sip/stack/invite_session.h"

namespace kelvaron::sip {

/// A call that a peer made to us (RFC 3261 §13.3).
class InboundSession final : public InviteSession {
 public:
  /// `offer` is the INVITE's, as the engine read it.
  InboundSession(Stack& stack, std::shared_ptr<DialogLink> link, Received invite, RemoteSdp offer);

  /// Enters the stack and sends 180.
  void ring();

  /// For whoever set DialogLink::decided.
  void accept(const Headers& headers, const std::string& sdp_answer);
  void reject(uint16_t status);

  void receive_cancel(const Received& cancel) override;

 private:
  void end_early() override;
  void receive_early_bye() override;
  [[nodiscard]] Message refuse_early_offer(const Received& request) const override;
  void report(DialogState state) override;

  void refuse(uint16_t status, Termination termination);
  [[nodiscard]] Received take_invite();

  std::unique_ptr<Received> invite_;  // Until its final response.
  RemoteSdp offer_;
};

}  // namespace kelvaron::sip
