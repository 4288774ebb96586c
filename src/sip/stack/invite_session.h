#pragma once

#include "media/peer_hold.h"
#include "runtime/cancellation.h"
#include "runtime/oneshot.h"
#include "sip/sdp.h"
#include "sip/stack/dialog.h"

namespace kelvaron::sip {

/// What a session shares with its handles on other threads.
struct DialogLink {
  /// Whoever sets this first decides the final response to an inbound INVITE: the answer, a refusal or a CANCEL.
  std::atomic<bool> decided = false;
  runtime::CancellationToken ended;
  /// Fires when the call is over for its records and its media: our BYE has left, the peer's has arrived, or the
  /// dialog has ended otherwise. What the dialog does after that (retransmissions, a time-out) is clean-up.
  runtime::CancellationToken over;
  runtime::Notify refreshed;
  /// How the transfer that we asked the peer for is going, as its NOTIFYs tell (RFC 3515 §2.4.5): the status of the
  /// last fragment, 0 before any, and kept once final. Written on the SIP loop only.
  std::atomic<uint16_t> transfer_status = 0;
  runtime::Notify transfer_notified;
  std::weak_ptr<InviteSession> session;  ///< Only on the SIP loop.
  /// Set on the SIP loop from each offer or answer of the peer; the call's media reads it.
  media::PeerHold peer_hold;
};

/// The life of one call (RFC 3261 §13 to §15): all that is the same whichever side sent the INVITE. Whoever calls a
/// method holds a reference, since the session may leave the stack meanwhile.
class InviteSession : public std::enable_shared_from_this<InviteSession> {
 public:
  virtual ~InviteSession() = default;

  [[nodiscard]] const std::string& call_id() const { return call_id_; }
  [[nodiscard]] const std::string& local_tag() const { return local_tag_; }

  /// For a request that has our tag.
  [[nodiscard]] bool matches(const Received& request) const;
  void receive(const Received& request);
  void receive_ack(const Received& ack);
  virtual void receive_cancel(const Received& /*cancel*/) {}

  /// The replies are dropped unused when the session has ended, and for a request also when it is not established.
  void hang_up(runtime::OneshotSender<Result<>> reply);
  void send_request(Message content, runtime::OneshotSender<Result<uint16_t>> reply);

  /// The stack is stopping: hangs up, and waits for nothing.
  void close();

 protected:
  enum class Phase {
    Early,
    Established,
    AwaitingAckToClose,  // No BYE may overtake the answer (§15).
    Closing,
    Ended,
  };

  /// `call_log` is the target of what the call itself tells, such as its key presses.
  InviteSession(Stack& stack, std::shared_ptr<DialogLink> link, std::string call_id, std::string_view call_log);

  /// A hang-up before the answer.
  virtual void end_early() = 0;
  /// The caller's BYE before the answer.
  virtual void receive_early_bye() = 0;
  /// To a re-INVITE, or an UPDATE with an offer, while the first offer is still open (§14.2, RFC 3311 §5.2).
  [[nodiscard]] virtual Message refuse_early_offer(const Received& request) const = 0;
  virtual void report(DialogState state) = 0;

  void enter_stack();
  [[nodiscard]] Message make_dialog_response(const Received& request, uint16_t status) const;
  /// Repeats a 2xx to an INVITE until its ACK, and ends the call when none comes (§13.3.1.4).
  void send_answer(const Received& invite, const Message& response);
  /// The session ends, for that reason, when the BYE has been answered or has timed out.
  void send_bye(Termination::Reason reason);
  /// Does nothing the second time. `outcome` goes to those who asked for the hang-up.
  void finish(Termination termination, const Result<>& outcome = {});

  Stack& stack_;
  const std::shared_ptr<DialogLink> link_;
  Phase phase_ = Phase::Early;
  std::shared_ptr<Dialog> dialog_;  // An outbound call has none before its answer.
  std::optional<SdpSession> sdp_;
  std::optional<uint64_t> session_interval_;

 private:
  void receive_bye(const Received& bye);
  void note_transfer_progress(const Received& notify);
  void note_key_press(const Received& info) const;
  void receive_refresh(const Received& request);
  void take_answer(const Received& ack);
  void stop_answering();

  const std::string call_id_;
  const std::string_view call_log_;
  const std::string local_tag_ = new_tag();
  Termination::Reason bye_reason_ = Termination::Reason::LocalBye;
  std::vector<runtime::OneshotSender<Result<>>> hanging_up_;
  std::optional<uint32_t> unacknowledged_cseq_;
  bool answer_in_ack_ = false;  ///< The unacknowledged 200 carries our offer, so its ACK carries the answer.
  Retransmission answer_{stack_.transport()};
  Timer ack_timeout_{stack_.transport().timers};
};

}  // namespace kelvaron::sip
