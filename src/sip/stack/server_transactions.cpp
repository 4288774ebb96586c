#include "sip/stack/server_transactions.h"

namespace kelvaron::sip {
namespace {

/// RFC 3261 §17.2.3. The Call-ID and the CSeq also tell apart the requests of a peer whose branches are not unique.
std::string key_of(const Received& request, std::string_view method) {
  return fmt::format("{} {}:{} {} {} {}", request.via.branch, request.via.host, request.via.port, request.call_id,
                     request.cseq, method);
}

}  // namespace

bool ServerTransactions::absorb(const Received& request) {
  const bool is_ack = request.method == "ACK";
  const auto found = transactions_.find(key_of(request, is_ack ? "INVITE" : request.method));
  if (found == transactions_.end()) return false;
  Transaction& transaction = found->second;
  if (!is_ack) {
    if (!transaction.last_response.empty()) {
      std::ignore = transport_.send(transaction.last_response, request.reply_address());
    }
    return true;
  }
  if (transaction.state == Transaction::State::Completed) {
    transaction.state = Transaction::State::Confirmed;
    transaction.repeats.stop();
    transaction.last_response.clear();
    end_after(t4, found->first, transaction);  // Timer I.
  }
  return transaction.state != Transaction::State::Accepted;
}

void ServerTransactions::respond(const Received& request, const Message& response) {
  auto& [key, transaction] = *transactions_.try_emplace(key_of(request, request.method), transport_).first;
  if (transaction.state != Transaction::State::Proceeding) return;
  const bool is_invite = request.method == "INVITE";
  if (is_invite) transaction.tag = find_parameter(split_list(*response.header("To"), ';'), "tag").value_or("");

  transaction.last_response = response.serialize();
  if (is_invite && response.status >= 300) {
    transaction.repeats.start(transaction.last_response, request.reply_address(), t2);  // Timer G.
  } else if (!is_invite || !response.is_success()) {
    std::ignore = transport_.send(transaction.last_response, request.reply_address());
  }
  if (!response.is_final()) return;

  const bool accepted = is_invite && response.is_success();
  transaction.state = accepted ? Transaction::State::Accepted : Transaction::State::Completed;
  if (accepted) std::string().swap(transaction.last_response);
  end_after(transaction_timeout, key, transaction);  // Timers H, J and L.
}

std::optional<std::string> ServerTransactions::invite_tag(const Received& cancel) const {
  const auto found = transactions_.find(key_of(cancel, "INVITE"));
  return found != transactions_.end() ? std::optional(found->second.tag) : std::nullopt;
}

void ServerTransactions::end_after(Duration delay, const std::string& key, Transaction& transaction) {
  // The key lies in the table, and so outlives the timer.
  transaction.end.start(delay, [this, stored = &key] { transactions_.erase(transactions_.find(*stored)); });
}

}  // namespace kelvaron::sip
