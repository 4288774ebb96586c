#pragma once

#include "runtime/spawn.h"
#include "sip/stack/digest.h"
#include "sip/stack/stack.h"

namespace kelvaron::sip {

/// What two user agents remember of each other, and the sending of requests between them (RFC 3261 §12).
class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  struct Setup {
    std::string local;  ///< Our From, with its tag.
    std::string contact;
    uint32_t local_cseq = 0;
    /// Where the other side's signalling is known to work: the INVITE's source, or its destination.
    net::SocketAddress peer;
    bool peer_is_proxy = false;
    std::function<Credentials()> credentials;
  };

  /// From the INVITE that we received, or the 2xx to ours.
  static std::shared_ptr<Dialog> establish(Stack& stack, Setup setup, const Received& message);

  Dialog(Stack& stack, Setup setup) : stack_(stack), setup_(std::move(setup)) {}

  [[nodiscard]] const std::string& remote_tag() const { return remote_tag_; }
  [[nodiscard]] const std::string& contact() const { return setup_.contact; }

  /// False for a request that an earlier one has overtaken (§12.2.2).
  [[nodiscard]] bool accept_cseq(uint32_t cseq);

  /// Takes the message's Contact as the remote target.
  void refresh_target(const Received& message);

  /// Sends the method, headers and body of `content`, and answers challenges. The handler gets the last outcome.
  void send(Message content, ClientTransactions::Handler handler);

  /// Sends the ACK of a 2xx to `invite`, the same one each time (§13.2.2.4).
  void acknowledge(const Message& invite, uint32_t cseq);

 private:
  [[nodiscard]] Message make(std::string method, uint32_t cseq) const;
  void send_attempt(Message content, std::optional<Authenticator> authenticator, ClientTransactions::Handler handler);
  void choose_next_hop();
  static Task<> look_up_next_hop(std::weak_ptr<Dialog> dialog, Uri hop);
  void use_next_hop(const net::SocketAddress& hop);

  Stack& stack_;
  Setup setup_;
  std::string call_id_;
  std::string remote_;
  std::string remote_tag_;
  std::optional<uint32_t> remote_cseq_;
  Uri remote_target_;
  std::vector<Uri> route_set_;
  net::SocketAddress next_hop_;
  runtime::ScopedTask lookup_;
  std::string ack_;
};

}  // namespace kelvaron::sip
