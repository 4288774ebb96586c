#include "sip/stack/dialog.h"

#include <algorithm>

#include "net/network.h"
#include "net/resolver.h"

namespace kelvaron::sip {

std::shared_ptr<Dialog> Dialog::establish(Stack& stack, Setup setup, const Received& message) {
  auto dialog = std::make_shared<Dialog>(stack, std::move(setup));
  const NameAddress& remote = message.is_request() ? message.from : message.to;
  dialog->call_id_ = message.call_id;
  dialog->remote_ = message.header(message.is_request() ? "From" : "To").value();
  dialog->remote_tag_ = remote.tag;
  if (message.is_request()) dialog->remote_cseq_ = message.cseq;
  for (const std::string_view value : message.values("Record-Route")) {
    if (auto route = NameAddress::parse(value)) dialog->route_set_.push_back(std::move(route->uri));
  }
  if (!message.is_request()) std::ranges::reverse(dialog->route_set_);

  // For a peer that names no Contact. The user may hold anything that an escape can.
  const std::string peer = dialog->setup_.peer.to_string();
  dialog->remote_target_ = Uri::make(printable(remote.uri.user()), peer).value_or(remote.uri);
  dialog->refresh_target(message);
  return dialog;
}

bool Dialog::accept_cseq(uint32_t cseq) {
  if (cseq < remote_cseq_) return false;
  remote_cseq_ = cseq;
  return true;
}

void Dialog::refresh_target(const Received& message) {
  const auto contacts = message.values("Contact");
  const auto contact = contacts.empty() ? std::nullopt : NameAddress::parse(contacts.front());
  if (contact && !contact->uri.host().empty()) remote_target_ = contact->uri;
  choose_next_hop();
}

// While a name is being looked up, and if that fails, requests go to the peer. That is nearly always the host meant,
// and so no ACK ever waits for the DNS.
void Dialog::choose_next_hop() {
  next_hop_ = setup_.peer;
  lookup_ = {};
  if (route_set_.empty() && setup_.peer_is_proxy) return;
  const Uri& hop = route_set_.empty() ? remote_target_ : route_set_.front();
  if (const auto ip = net::IpAddress::parse(hop.host())) {
    use_next_hop({*ip, hop.port()});
  } else if (!hop.host().empty()) {
    lookup_ = runtime::ScopedTask(runtime::spawn(look_up_next_hop(weak_from_this(), hop)));
  }
}

Task<> Dialog::look_up_next_hop(std::weak_ptr<Dialog> dialog, Uri hop) {
  const auto addresses = co_await net::resolve(hop.host());
  const auto self = dialog.lock();
  if (!self || !addresses) co_return;
  // Of the hosts behind one name, the one that knows the call.
  const net::IpAddress& peer = self->setup_.peer.ip;
  auto chosen = std::ranges::find(*addresses, peer);
  if (chosen == addresses->end()) chosen = std::ranges::find(*addresses, peer.is_v6(), &net::IpAddress::is_v6);
  if (chosen != addresses->end()) self->use_next_hop({*chosen, hop.port()});
}

// A peer behind a NAT names an address that only its own network can reach.
void Dialog::use_next_hop(const net::SocketAddress& hop) {
  const net::IpAddress& peer = setup_.peer.ip;
  const bool out_of_reach = hop.ip.is_unspecified() || hop.port == 0 || hop.ip.is_v6() != peer.is_v6() ||
                            hop.ip.is_loopback() != peer.is_loopback() ||
                            (net::is_private(hop.ip) && !net::is_private(peer));
  if (!out_of_reach) next_hop_ = hop;
}

// RFC 3261 §12.2.1.1. A strict router expects itself in the Request-URI, and the target as the last route.
Message Dialog::make(std::string method, uint32_t cseq) const {
  std::vector<Uri> routes = route_set_;
  Uri target = remote_target_;
  if (!routes.empty() && !routes.front().is_loose_router()) {
    routes.push_back(std::exchange(target, routes.front()));
    routes.erase(routes.begin());
  }
  Message request = make_request(std::move(method), target.to_string(), setup_.local, remote_, call_id_, cseq);
  for (const Uri& route : routes) request.add("Route", fmt::format("<{}>", route));
  return request;
}

void Dialog::send(Message content, ClientTransactions::Handler handler) {
  send_attempt(std::move(content), std::nullopt, std::move(handler));
}

void Dialog::send_attempt(Message content, std::optional<Authenticator> authenticator,
                          ClientTransactions::Handler handler) {
  Message request = make(content.method, ++setup_.local_cseq);
  if (content.method != "BYE") request.add("Contact", setup_.contact);
  request.add(content.headers);
  request.body = content.body;
  if (authenticator) authenticator->sign(request);
  stack_.send_request(std::move(request), next_hop_,
                      [self = shared_from_this(), content = std::move(content), authenticator,
                       handler = std::move(handler)](const ClientTransactions::Outcome& outcome) mutable {
                        if (!outcome || outcome->is_success()) return handler(outcome);
                        if (!authenticator) authenticator.emplace(self->setup_.credentials());
                        if (!authenticator->accept_challenge(*outcome)) return handler(outcome);
                        self->send_attempt(std::move(content), std::move(authenticator), std::move(handler));
                      });
}

void Dialog::acknowledge(const Message& invite, uint32_t cseq) {
  if (ack_.empty()) {
    Message ack = make("ACK", cseq);
    ack.copy_from(invite, "Authorization");
    ack.copy_from(invite, "Proxy-Authorization");
    stack_.add_via(ack, next_hop_);
    ack_ = ack.serialize();
  }
  std::ignore = stack_.transport().send(ack_, next_hop_);
}

}  // namespace kelvaron::sip
