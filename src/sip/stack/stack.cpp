#include "sip/stack/stack.h"

#include "base/log.h"
#include "sip/stack/invite_session.h"
#include "sip/stack/parser.h"

namespace kelvaron::sip {
namespace {

/// Bounds the memory that a flood from an admitted source can take. 1000 calls a second hold half as many.
constexpr size_t max_server_transactions = 131072;

}  // namespace

void Stack::receive(std::string_view datagram, const net::SocketAddress& source) {
  if (!hooks_.admits(source.ip)) return receive_from_stranger(datagram, source);
  auto message = parse_message(datagram, source);
  if (!message) {
    LOG_DEBUG(stack_log_target, "unreadable datagram dropped", {"source", source}, {"size", datagram.size()});
  } else if (!message->defect.empty()) {
    LOG_INFO(stack_log_target, "malformed request", {"source", source}, {"defect", message->defect});
    if (message->method != "ACK") respond_statelessly(*message, 400);
  } else if (message->is_request()) {
    receive_request(std::move(*message));
  } else {
    clients_.receive(std::move(*message));
  }
}

// A dialog can lead our requests to a host that is on no list, so a response is let in from the host that its request
// went to. From anywhere else it is a forgery, whatever branch it names: it would end the call or take it over.
void Stack::receive_from_stranger(std::string_view datagram, const net::SocketAddress& source) {
  if (clients_.is_response_to_us(datagram)) {
    auto response = parse_message(datagram, source);
    if (response && response->defect.empty() && !response->is_request() && clients_.was_sent_to(*response, source.ip)) {
      return clients_.receive(std::move(*response));
    }
  }
  hooks_.on_stranger();
}

void Stack::receive_request(Received request) {
  if (servers_.absorb(request)) return;
  const auto session = find(request.to.tag);
  const bool in_dialog = session && session->matches(request);
  if (request.method == "ACK") {
    if (in_dialog) session->receive_ack(request);
  } else if (request.method == "CANCEL") {
    receive_cancel(request);
  } else if (in_dialog) {
    session->receive(request);
  } else if (servers_.size() >= max_server_transactions) {
    respond_statelessly(request, 503);
  } else if (!request.to.tag.empty() || request.method == "BYE") {
    respond(request, make_response(request, 481));
  } else {
    hooks_.on_request(*this, std::move(request));
  }
}

// RFC 3261 §9.2. A re-INVITE is answered as it arrives, so only a CANCEL without a To tag can be in time.
void Stack::receive_cancel(const Received& cancel) {
  const auto tag = servers_.invite_tag(cancel);
  if (!tag) return respond_statelessly(cancel, 481);
  respond(cancel, make_response(cancel, 200, *tag));
  if (const auto session = find(*tag)) session->receive_cancel(cancel);
}

void Stack::respond_statelessly(const Received& request, uint16_t status) const {
  std::ignore = transport_.send(make_response(request, status).serialize(), request.reply_address());
}

void Stack::close() {
  for (const auto& [tag, session] : auto(sessions_)) session->close();
}

ClientTransactions::Key Stack::send_request(Message request, const net::SocketAddress& to,
                                            ClientTransactions::Handler handler) {
  add_via(request, to);
  return clients_.start(std::move(request), to, std::move(handler));
}

void Stack::add_via(Message& request, const net::SocketAddress& to) const {
  clients_.add_via(request, hooks_.own_address(to.ip));
}

void Stack::add(std::shared_ptr<InviteSession> session) {
  call_ids_.insert(printable(session->call_id()));
  const std::string& tag = session->local_tag();
  sessions_.emplace(tag, std::move(session));
}

void Stack::remove(const InviteSession& session) {
  call_ids_.erase(call_ids_.find(printable(session.call_id())));
  sessions_.erase(session.local_tag());
}

std::shared_ptr<InviteSession> Stack::find(const std::string& local_tag) const {
  const auto found = sessions_.find(local_tag);
  return found != sessions_.end() ? found->second : nullptr;
}

}  // namespace kelvaron::sip
