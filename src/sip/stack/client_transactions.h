#pragma once

#include <unordered_map>

#include "sip/stack/message.h"
#include "sip/stack/transport.h"

namespace kelvaron::sip {

/// Why a request got no final response.
struct NoResponse {
  std::optional<base::Error> send_error;  ///< Absent: it timed out.

  [[nodiscard]] std::string to_string() const { return send_error ? send_error->to_string() : "request timed out"; }
};

/// Our requests that are under way (RFC 3261 §17.1, RFC 6026 §7.2).
class ClientTransactions {
 public:
  using Outcome = Result<Received, NoResponse>;
  /// Gets the final response or the failure, never from inside `start`. That of an INVITE also gets provisional
  /// responses, and for 32 s every further 2xx, which it must acknowledge; a refusal is acknowledged here.
  using Handler = std::function<void(const Outcome&)>;
  using Key = std::string;

  explicit ClientTransactions(Transport& transport);

  /// Puts a Via with a new branch on top.
  void add_via(Message& request, const net::SocketAddress& sent_by) const;

  /// Whether the datagram is a response that names a branch of ours. Parses nothing, so it is safe on a stranger's.
  [[nodiscard]] bool is_response_to_us(std::string_view datagram) const;

  /// The request has its Via.
  Key start(Message request, const net::SocketAddress& to, Handler handler);

  /// Stops repeating the request; the handler hears no more.
  void abandon(const Key& key) { transactions_.erase(key); }

  /// Whether the response names a transaction whose request went to `host`.
  [[nodiscard]] bool was_sent_to(const Received& response, const net::IpAddress& host) const;

  void receive(Received response);

 private:
  struct Transaction {
    enum class State { Trying, Proceeding, Accepted, Completed };

    explicit Transaction(Transport& transport) : repeats(transport), end(transport.timers) {}

    State state = State::Trying;
    Message request;
    net::SocketAddress to;
    Handler handler;
    Retransmission repeats;
    Timer end;
  };

  void finish(const Key& key, const Outcome& outcome);
  [[nodiscard]] bool advance_invite(const Key& key, Transaction& transaction, const Received& response);

  Transport& transport_;
  std::string branch_prefix_;
  std::unordered_map<Key, Transaction> transactions_;
};

}  // namespace kelvaron::sip
