#pragma once

#include <unordered_map>

#include "sip/stack/message.h"
#include "sip/stack/transport.h"

namespace kelvaron::sip {

/// The peers' requests that are being answered, or were a short while ago (RFC 3261 §17.2, RFC 6026 §7.1).
class ServerTransactions {
 public:
  explicit ServerTransactions(Transport& transport) : transport_(transport) {}

  /// True when the request is a repeat, or the ACK of a refusal, and has been dealt with here.
  [[nodiscard]] bool absorb(const Received& request);

  /// The first response starts the transaction, so every request must get one at once. A refusal of an INVITE is
  /// repeated until its ACK; repeating a 2xx is the dialog's job.
  void respond(const Received& request, const Message& response);

  /// The To tag of our response to the INVITE that a CANCEL is aimed at; nothing when there is no such INVITE.
  [[nodiscard]] std::optional<std::string> invite_tag(const Received& cancel) const;

  [[nodiscard]] size_t size() const { return transactions_.size(); }

 private:
  struct Transaction {
    enum class State { Proceeding, Accepted, Completed, Confirmed };

    explicit Transaction(Transport& transport) : repeats(transport), end(transport.timers) {}

    State state = State::Proceeding;
    std::string tag;
    std::string last_response;  // Empty once a repeated request calls for no answer.
    Retransmission repeats;
    Timer end;
  };

  void end_after(Duration delay, const std::string& key, Transaction& transaction);

  Transport& transport_;
  std::unordered_map<std::string, Transaction> transactions_;
};

}  // namespace kelvaron::sip
