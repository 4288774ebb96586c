#include "caller.h"

#include <poll.h>

#include "base/format.h"
#include "base/text.h"

namespace kelvaron::bench {
namespace {

constexpr Duration resend_period = 500ms;
constexpr int max_sends = 10;

}  // namespace

Caller::Caller() : socket_(net::UdpSocket::bind({net::IpAddress::loopback(), 0}).value()) {}

void Caller::dial(const net::SocketAddress& daemon, const net::SocketAddress& phone) {
  daemon_ = daemon;
  const size_t index = calls_.size();
  calls_.push_back({.to = fmt::format("<sip:100@{}>", daemon)});
  unanswered_[index] = {request(index, "INVITE", test::sdp_text(phone))};
  send_due_requests();
}

void Caller::hang_up(size_t index) {
  State& state = calls_[index].state;
  state = state == State::Answered ? State::HangingUp : State::Failed;
  if (state == State::HangingUp) unanswered_[index] = {request(index, "BYE")};
  send_due_requests();
}

void Caller::serve_until(Instant end) {
  for (Instant now = Clock::now(); now < end; now = Clock::now()) serve(std::min(end - now, resend_period));
}

void Caller::settle() {
  while (!unanswered_.empty()) serve(resend_period);
}

std::string Caller::request(size_t index, std::string_view method, std::string_view body) const {
  return test::sip_message(
      fmt::format("{} sip:100@{} SIP/2.0", method, daemon_),
      {fmt::format("Via: SIP/2.0/UDP {};branch=z9hG4bK-{}-{}", address(), index, method), "Max-Forwards: 70",
       fmt::format("From: <sip:200@{}>;tag={}", address(), index), "To: " + calls_[index].to,
       fmt::format("Call-ID: {}", index), fmt::format("CSeq: {} {}", method == "BYE" ? 2 : 1, method),
       fmt::format("Contact: <sip:200@{}>", address())},
      body);
}

void Caller::send(std::string_view text) const {
  socket_.send_to(base::as_bytes(text), daemon_).value();
}

void Caller::serve(Duration longest_wait) {
  pollfd readable{.fd = socket_.native_handle(), .events = POLLIN};
  const timespec limit = to_timespec(longest_wait);
  ppoll(&readable, 1, &limit, nullptr);
  std::array<char, 4096> buffer{};
  for (ssize_t size = 0; (size = recv(readable.fd, buffer.data(), buffer.size(), 0)) > 0;) {
    receive(test::SipText(std::string(buffer.data(), size)));
  }
  send_due_requests();
}

void Caller::send_due_requests() {
  const Instant now = Clock::now();
  for (auto& [index, request] : unanswered_) {
    if (request.resend_at > now) continue;
    request.resend_at = now + resend_period;
    if (++request.sent > max_sends) {
      calls_[index].state = State::Failed;
    } else {
      send(request.text);
    }
  }
  std::erase_if(unanswered_, [this](const auto& entry) { return calls_[entry.first].state == State::Failed; });
}

void Caller::receive(const test::SipText& message) {
  if (message.status == 0) send(test::sip_response(message, 200));
  const auto index = base::parse_integer<size_t>(message.call_id);
  if (!index || *index >= calls_.size() || (message.status > 0 && message.status < 200)) return;
  Call& call = calls_[*index];
  if (message.status != 200) {  // A refusal, or the daemon hanging up.
    call.state = State::Failed;
  } else if (message.method == "INVITE") {
    call.to = message.header("To");
    call.rtp = message.rtp_address();
    send(request(*index, "ACK"));
    if (call.state != State::Calling) return;
    call.state = State::Answered;
  } else if (call.state == State::HangingUp) {
    call.state = State::Ended;
  }
  unanswered_.erase(*index);
}

}  // namespace kelvaron::bench
