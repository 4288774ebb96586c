#pragma once

#include "media/peer_hold.h"
#include "net/address.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/flag.h"
#include "runtime/task.h"
#include "sip/dialog_state.h"
#include "sip/stack/credentials.h"
#include "sip/stack/header.h"
#include "sip/stack/stack_handle.h"
#include "sip/stack/uri.h"

// The dialogs themselves live on the SIP loop. These are the handles through which call legs, on any thread, act on
// them. The dialog answers the peer's re-INVITE, UPDATE, OPTIONS, INFO and NOTIFY by itself.

namespace kelvaron::sip {

struct DialogLink;

/// Copies share the dialog. When the last one goes the dialog is abandoned, so no path can leak a call.
class DialogHandle {
 public:
  DialogHandle(StackHandle stack, std::shared_ptr<DialogLink> link);

  /// Ends the call in the way that fits its state: BYE once answered, before that CANCEL (outbound) or 503 (inbound).
  /// Completes when the dialog has ended, which takes at most about a minute with a dead peer. It is an error when the
  /// peer did not confirm, or when the dialog had ended before. Giving up the wait does not stop the hang-up.
  Task<Result<>> hangup() const;

  /// As hangup, but returns at once: for guards. Does nothing to a dialog that has ended.
  void abandon() const;

  /// Sends a request other than INVITE, ACK, CANCEL or BYE inside the dialog and gives its final status. Gives nothing
  /// when the call is not established, and then nothing was sent. A time-out is an error, and so is a control character
  /// in a header.
  Task<Result<std::optional<uint16_t>>> request(std::string method, Headers headers, std::string body = {}) const;

  /// Fires when the dialog has ended, whoever ended it.
  [[nodiscard]] runtime::CancellationToken ended() const;

  /// Fires when the call is over for its records and its media: when our BYE leaves or the peer's arrives, and at the
  /// latest with `ended`. The dialog's end may come up to a minute later, with a peer that does not answer.
  [[nodiscard]] runtime::CancellationToken over() const;

  /// The status of the new call that the peer's NOTIFYs have reported on a transfer we asked for: 0 before any, and
  /// the first final one from then on. `transfer_notified` is signalled at each change.
  [[nodiscard]] uint16_t transfer_status() const;
  [[nodiscard]] runtime::Notify transfer_notified() const;

  /// Whether the peer has put the call on hold, as its latest offer or answer says. Shared with the dialog.
  [[nodiscard]] media::PeerHold peer_hold() const;

 protected:
  struct Owner;

  [[nodiscard]] const Owner& owner() const { return *owner_; }

 private:
  std::shared_ptr<const Owner> owner_;
};

/// The dialog of an outbound call.
class ClientDialog : public DialogHandle {
 public:
  using DialogHandle::DialogHandle;
};

/// The dialog of an inbound call. Accept and reject fail once the INVITE has been answered, refused or cancelled.
class ServerDialog : public DialogHandle {
 public:
  using DialogHandle::DialogHandle;

  /// Sends 200 OK with the given headers, Content-Type among them, until it is acknowledged. The dialog keeps the SDP
  /// answer, and answers session refreshes with it.
  Result<> accept(Headers headers, std::string sdp_answer) const;

  /// Sends a final response, 300 to 699.
  Result<> reject(uint16_t status) const;

  /// Signalled for each re-INVITE or UPDATE that the dialog accepts.
  [[nodiscard]] runtime::Notify refreshed() const;
};

struct InviteOptions {
  Uri caller;
  Uri callee;
  Uri contact;
  Credentials credentials;
  std::string sdp_offer;
  net::SocketAddress destination;
  /// The destination is an outbound proxy, which then also carries the later requests of a dialog without a route set.
  bool through_proxy = false;
  std::string call_id;
};

struct PlacedInvite {
  ClientDialog dialog;
  runtime::Receiver<DialogState> states;  ///< Unbounded; closes after Terminated.
};

class DialogLayer {
 public:
  explicit DialogLayer(StackHandle stack) : stack_(std::move(stack)) {}

  /// Starts an outbound call and returns at once. Challenges are answered with the credentials. Fails when the Call-ID
  /// cannot be one, or when the engine has stopped.
  [[nodiscard]] Result<PlacedInvite> invite(InviteOptions options) const;

  /// The dialogs, in either direction, that have not ended.
  Task<size_t> dialog_count() const;

 private:
  StackHandle stack_;
};

}  // namespace kelvaron::sip
