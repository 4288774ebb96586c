#include "support/fake_sip_peer.h"

#include <algorithm>

#include "base/random.h"
#include "support/runtime_test.h"

namespace kelvaron::test {

FakeSipPeer::FakeSipPeer(const net::SocketAddress& local)
    : listener_(local, std::bind_front(&FakeSipPeer::receive, this)) {}

core::TrunkConfig FakeSipPeer::trunk(std::string name, bool registers) const {
  return {.name = std::move(name),
          .registrar = address().to_string(),
          .username = std::string(username),
          .password = std::string(password),
          .number = "1000",
          .registers = registers};
}

std::string FakeSipPeer::trunk_toml(std::string_view name, bool registers) const {
  return fmt::format(
      "\n[[trunk]]\nname = '{}'\nregistrar = '{}'\nusername = '{}'\npassword = '{}'\n"
      "number = '1000'\nregister = {}\n",
      name, address(), username, password, registers);
}

void FakeSipPeer::auto_respond(const std::string& method, std::optional<int> status) {
  const auto lock = listener_.lock();
  automatic_[method] = status;
}

void FakeSipPeer::receive(std::string_view datagram, const net::SocketAddress& from) {
  const SipText& message = received_.emplace_back(std::string(datagram), from);
  if (distinct_.insert(message.text).second) unclaimed_.push_back(received_.size() - 1);
  if (const auto status = automatic_[message.method]; status && message.status == 0) respond(message, *status);
}

void FakeSipPeer::respond(const SipText& request, int status, const SipLines& lines, std::string_view body) const {
  send(sip_response(request, status, lines, body), request.from);
}

FakeCall FakeSipPeer::call(const net::SocketAddress& to, FakeInvite invite) {
  FakeCall call(*this, to);
  call.call_id_ = invite.call_id.empty() ? base::random_hex(8) : invite.call_id;
  call.from_ = fmt::format("<sip:{}@{}>;tag={}", invite.caller, address(), base::random_hex(4));
  call.target_ = fmt::format("sip:{}@{}", invite.did, to);
  call.to_ = fmt::format("<{}>", call.target_);
  call.invite_ = call.make("INVITE", invite.lines, invite.sdp);
  call.send(call.invite_);
  return call;
}

FakeCall FakeSipPeer::expect_call() {
  const SipText invite = expect("a call", [](const SipText& message) {
    return message.status == 0 && message.method == "INVITE" && message.parameter("To", "tag").empty();
  });
  FakeCall call(*this, invite.from);
  call.invite_ = invite;
  call.call_id_ = invite.call_id;
  call.from_ = invite.header("To") + ";tag=peer";
  call.to_ = invite.header("From");
  call.target_ = invite.uri_of("Contact");
  return call;
}

SipText FakeSipPeer::request(const net::SocketAddress& to, std::string_view method, const SipLines& lines) {
  FakeCall exchange(*this, to);
  exchange.call_id_ = base::random_hex(8);
  exchange.from_ = fmt::format("<sip:{}>;tag=lone", address());
  exchange.target_ = fmt::format("sip:{}", to);
  exchange.to_ = fmt::format("<{}>", exchange.target_);
  return exchange.request(method, lines);
}

SipText FakeSipPeer::expect(std::string_view method) {
  return expect(method, [&](const SipText& message) { return message.status == 0 && message.method == method; });
}

SipText FakeSipPeer::expect(std::string_view description, const Match& match) {
  SipText found;
  const auto claim = [&] {
    const auto lock = listener_.lock();
    const auto position = std::ranges::find_if(unclaimed_, [&](size_t index) { return match(received_[index]); });
    if (position == unclaimed_.end()) return false;
    found = received_[*position];
    unclaimed_.erase(position);
    return true;
  };
  if (eventually(claim)) return found;

  const auto lock = listener_.lock();
  std::string others;
  for (const size_t index : unclaimed_) others += received_[index].text + "\n";
  throw std::runtime_error(fmt::format("the SIP peer waited in vain for {}. Left over:\n{}", description, others));
}

size_t FakeSipPeer::count(std::string_view method) const {
  return count([&](const SipText& message) { return message.status == 0 && message.method == method; });
}

size_t FakeSipPeer::count(const Match& match) const {
  const auto lock = listener_.lock();
  return std::ranges::count_if(received_, match);
}

SipText FakeCall::expect(int status) {
  SipText response = peer_->expect(std::to_string(status), [&](const SipText& message) {
    return message.status == status && message.method == "INVITE" &&
           message.parameter("Via", "branch") == invite_.parameter("Via", "branch");
  });
  learn_dialog(response);
  return response;
}

SipText FakeCall::final_response_to(const SipText& request, std::string_view ack_sdp) {
  const std::string branch = request.parameter("Via", "branch");
  SipText response = peer_->expect("the final response to " + request.method, [&](const SipText& message) {
    return message.call_id == request.call_id && message.status >= 200 && message.method == request.method &&
           message.parameter("Via", "branch") == branch;
  });
  if (request.method == "INVITE" && response.status >= 300) send(companion("ACK", request, response.header("To")));
  if (request.method == "INVITE" && response.status < 300) ack(response, ack_sdp);
  return response;
}

void FakeCall::ack(const SipText& response, std::string_view sdp, const SipLines& lines) {
  learn_dialog(response);
  send(response.status < 300 ? compose("ACK", response.cseq, lines, sdp)
                             : companion("ACK", invite_, response.header("To")));
}

void FakeCall::learn_dialog(const SipText& response) {
  to_ = response.header("To");
  if (!response.header("Contact").empty()) target_ = response.uri_of("Contact");
}

SipText FakeCall::cancel() {
  const SipText request = companion("CANCEL", invite_, invite_.header("To"));
  send(request);
  return final_response_to(request);
}

void FakeCall::respond(int status, SipLines lines, std::string_view body, std::string_view tag) {
  if (std::ranges::none_of(lines, [](const auto& line) { return line.starts_with("Contact:"); })) {
    lines.push_back(contact());
  }
  peer_->send(sip_response(invite_, status, lines, body, tag), remote_);
}

SipText FakeCall::answer(std::string_view sdp, SipLines lines) {
  respond(200, std::move(lines), sdp);
  return peer_->expect("the ACK", [&](const SipText& message) {
    return message.call_id == call_id_ && message.method == "ACK" && message.cseq == invite_.cseq;
  });
}

SipText FakeCall::make(std::string_view method, const SipLines& lines, std::string_view body) {
  return compose(method, ++cseq_, lines, body);
}

SipText FakeCall::request(std::string_view method, const SipLines& lines, std::string_view body) {
  const SipText sent = make(method, lines, body);
  send(sent);
  return final_response_to(sent);
}

SipText FakeCall::expect(std::string_view method) {
  return peer_->expect(method, [&](const SipText& message) {
    return message.call_id == call_id_ && message.status == 0 && message.method == method;
  });
}

SipText FakeCall::expect(std::string_view method, int status) {
  SipText received = expect(method);
  peer_->respond(received, status);
  return received;
}

size_t FakeCall::count(std::string_view method) const {
  return peer_->count([&](const SipText& message) {
    return message.call_id == call_id_ && message.status == 0 && message.method == method;
  });
}

size_t FakeCall::count(int status) const {
  return peer_->count([&](const SipText& message) {
    return message.call_id == call_id_ && message.status == status && message.method == "INVITE";
  });
}

// A line of the test takes the place of the usual one with the same name.
SipText FakeCall::compose(std::string_view method, uint32_t cseq, const SipLines& lines, std::string_view body) const {
  SipLines all{fmt::format("Via: SIP/2.0/UDP {};rport;branch=z9hG4bK{}", peer_->address(), base::random_hex(8)),
               "Max-Forwards: 70",
               "From: " + from_,
               "To: " + to_,
               "Call-ID: " + call_id_,
               fmt::format("CSeq: {} {}", cseq, method),
               contact()};
  for (const std::string& line : lines) {
    std::erase_if(all, [&](const std::string& usual) { return usual.starts_with(line.substr(0, line.find(':') + 1)); });
  }
  all.insert(all.end(), lines.begin(), lines.end());
  return SipText(sip_message(fmt::format("{} {} SIP/2.0", method, target_), all, body));
}

SipText FakeCall::companion(std::string_view method, const SipText& invite, std::string_view to) const {
  return SipText(
      sip_message(fmt::format("{} {} SIP/2.0", method, invite.uri),
                  {"Via: " + invite.header("Via"), "From: " + invite.header("From"), fmt::format("To: {}", to),
                   "Call-ID: " + call_id_, fmt::format("CSeq: {} {}", invite.cseq, method)}));
}

std::string FakeCall::contact() const {
  return fmt::format("Contact: <sip:peer@{}>", peer_->address());
}

}  // namespace kelvaron::test
