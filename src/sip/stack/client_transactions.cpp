#include "sip/stack/client_transactions.h"

#include "base/random.h"

namespace kelvaron::sip {
namespace {

/// RFC 3261 §17.1.3. The method tells a CANCEL from its INVITE.
ClientTransactions::Key key_of(std::string_view branch, std::string_view method) {
  return fmt::format("{} {}", branch, method);
}

}  // namespace

ClientTransactions::ClientTransactions(Transport& transport)
    : transport_(transport), branch_prefix_("z9hG4bK" + base::random_hex(4)) {}

void ClientTransactions::add_via(Message& request, const net::SocketAddress& sent_by) const {
  std::string via = fmt::format("SIP/2.0/UDP {};rport;branch={}{}", sent_by, branch_prefix_, base::random_hex(8));
  request.headers.insert(request.headers.begin(), {"Via", std::move(via)});
}

bool ClientTransactions::is_response_to_us(std::string_view datagram) const {
  return datagram.starts_with("SIP/2.0 ") && datagram.contains(branch_prefix_);
}

ClientTransactions::Key ClientTransactions::start(Message request, const net::SocketAddress& to, Handler handler) {
  Key key = key_of(find_parameter(split_list(request.header("Via").value(), ';'), "branch").value(), request.method);
  Transaction& transaction = transactions_.try_emplace(key, transport_).first->second;
  transaction.repeats.start(request.serialize(), to, request.method == "INVITE" ? transaction_timeout : t2,
                            [this, key](base::Error error) { finish(key, fail(NoResponse{std::move(error)})); });
  transaction.end.start(transaction_timeout, [this, key] { finish(key, fail(NoResponse{})); });  // Timers B and F.
  transaction.request = std::move(request);
  transaction.to = to;
  transaction.handler = std::move(handler);
  return key;
}

void ClientTransactions::finish(const Key& key, const Outcome& outcome) {
  const auto node = transactions_.extract(key);
  node.mapped().handler(outcome);
}

bool ClientTransactions::was_sent_to(const Received& response, const net::IpAddress& host) const {
  const auto found = transactions_.find(key_of(response.via.branch, response.cseq_method));
  return found != transactions_.end() && found->second.to.ip == host;
}

// A non-INVITE transaction ends at its final response: all that timer K would add is to ignore repeats, as we do with
// any response that matches nothing.
void ClientTransactions::receive(Received response) {
  const Key key = key_of(response.via.branch, response.cseq_method);
  const auto found = transactions_.find(key);
  if (found == transactions_.end()) return;
  Transaction& transaction = found->second;
  if (response.cseq_method == "INVITE") {
    if (!advance_invite(key, transaction, response)) return;
    const Handler handler = transaction.handler;  // It may abandon the transaction.
    handler(std::move(response));
  } else if (response.is_final()) {
    finish(key, std::move(response));
  } else {
    transaction.repeats.slow_down();
  }
}

/// True when the response is news to the handler.
bool ClientTransactions::advance_invite(const Key& key, Transaction& transaction, const Received& response) {
  using State = Transaction::State;
  const bool was_pending = transaction.state == State::Trying || transaction.state == State::Proceeding;
  if (was_pending) {
    transaction.repeats.stop();
    transaction.end.stop();
    transaction.state = State::Proceeding;
  }
  if (was_pending && response.is_final()) {
    transaction.state = response.is_success() ? State::Accepted : State::Completed;
    transaction.end.start(transaction_timeout, [this, key] { abandon(key); });  // Timers M and D.
  }
  if (transaction.state == State::Completed && response.status >= 300) {
    const Message ack = make_companion("ACK", transaction.request, response.header("To").value());
    std::ignore = transport_.send(ack.serialize(), transaction.to);
  }
  // A proxy that has made up a 487 or a 408 still passes on the callee's 2xx (RFC 3261 §16.7).
  return was_pending || response.is_success();
}

}  // namespace kelvaron::sip
