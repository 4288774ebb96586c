#pragma once

#include <span>
#include <unordered_set>

#include "sip/dialog_state.h"
#include "sip/stack/client_transactions.h"
#include "sip/stack/credentials.h"
#include "sip/stack/server_transactions.h"
#include "sip/stack/stack_handle.h"

namespace kelvaron::sip {

class InviteSession;

/// What the stack leaves to the engine. All are called on the SIP loop.
struct StackHooks {
  std::function<bool(const net::IpAddress& source)> admits;
  std::function<void()> on_stranger;
  /// For Via and Contact.
  std::function<net::SocketAddress(const net::IpAddress& peer)> own_address;
  /// A new, well-formed request outside any dialog, to be answered at once.
  std::function<void(Stack&, Received)> on_request;
  /// For a challenge inside an inbound call from `source`, whose Request-URI had that user.
  std::function<Credentials(const net::IpAddress& source, const std::string& user)> credentials_for;
  std::function<void(const std::string& call_id, Termination)> on_inbound_end;
  /// Those of this machine's networks, to which no media may go; read by the engine, not at each offer.
  std::function<std::span<const net::IpAddress>()> interface_broadcasts;
};

/// Leads each datagram to its transaction, its dialog or the engine, by hash look-ups alone. It does no I/O of its own
/// (see run_stack), and all of it belongs to the SIP loop.
class Stack {
 public:
  Stack(Transport& transport, StackHandle handle, StackHooks hooks)
      : transport_(transport), handle_(std::move(handle)), hooks_(std::move(hooks)) {}

  void receive(std::string_view datagram, const net::SocketAddress& source);

  /// Ends every dialog now. Its peer is told once, with no repeats.
  void close();

  /// Adds the Via.
  ClientTransactions::Key send_request(Message request, const net::SocketAddress& to,
                                       ClientTransactions::Handler handler);
  void add_via(Message& request, const net::SocketAddress& to) const;
  void respond(const Received& request, const Message& response) { servers_.respond(request, response); }

  [[nodiscard]] Transport& transport() const { return transport_; }
  [[nodiscard]] ClientTransactions& clients() { return clients_; }
  [[nodiscard]] const StackHandle& handle() const { return handle_; }
  [[nodiscard]] const StackHooks& hooks() const { return hooks_; }

  /// The stack keeps a session from its start to its end.
  void add(std::shared_ptr<InviteSession> session);
  void remove(const InviteSession& session);
  [[nodiscard]] size_t dialog_count() const { return sessions_.size(); }
  [[nodiscard]] bool has_call(std::string_view call_id) const { return call_ids_.contains(printable(call_id)); }

  /// Inbound INVITEs that have no final response yet.
  void count_ringing(bool starts) { ringing_ = starts ? ringing_ + 1 : ringing_ - 1; }
  [[nodiscard]] size_t ringing_count() const { return ringing_; }

 private:
  void receive_from_stranger(std::string_view datagram, const net::SocketAddress& source);
  void receive_request(Received request);
  void receive_cancel(const Received& cancel);
  void respond_statelessly(const Received& request, uint16_t status) const;
  [[nodiscard]] std::shared_ptr<InviteSession> find(const std::string& local_tag) const;

  Transport& transport_;
  StackHandle handle_;
  StackHooks hooks_;
  ClientTransactions clients_{transport_};
  ServerTransactions servers_{transport_};
  std::unordered_map<std::string, std::shared_ptr<InviteSession>> sessions_;  // By our tag, which is random.
  std::unordered_multiset<std::string> call_ids_;  // As the rest of the system sees them: printable.
  size_t ringing_ = 0;
};

}  // namespace kelvaron::sip
