#include "sip/stack/message.h"

#include <algorithm>

#include "base/random.h"
#include "base/text.h"

namespace kelvaron::sip {
namespace {

constexpr std::string_view product = "kelvaron/0.1";

constexpr std::pair<uint16_t, std::string_view> reason_phrases[] = {
    {180, "Ringing"},
    {200, "OK"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {422, "Session Interval Too Small"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {500, "Server Internal Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
};

void append_line(std::string& text, std::initializer_list<std::string_view> pieces) {
  const auto start = std::ssize(text);
  for (const std::string_view piece : pieces) text += piece;
  std::replace_if(text.begin() + start, text.end(), base::is_ascii_control, ' ');
  text += "\r\n";
}

}  // namespace

std::optional<std::string_view> Message::header(std::string_view name) const {
  for (const Header& each : headers) {
    if (base::equals_ignore_case(each.name, name)) return each.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Message::values(std::string_view name) const {
  std::vector<std::string_view> all;
  for (const Header& each : headers) {
    if (base::equals_ignore_case(each.name, name)) std::ranges::copy(split_list(each.value, ','), back_inserter(all));
  }
  return all;
}

void Message::copy_from(const Message& other, std::string_view name) {
  for (const Header& each : other.headers) {
    if (base::equals_ignore_case(each.name, name)) add(std::string(name), each.value);
  }
}

void Message::set_sdp(std::string sdp) {
  add("Content-Type", std::string(sdp_content_type));
  body = std::move(sdp);
}

std::string Message::serialize() const {
  std::string text;
  if (is_request()) {
    append_line(text, {method, " ", uri, " SIP/2.0"});
  } else {
    append_line(text, {"SIP/2.0 ", std::to_string(status), " ", reason_phrase(status)});
  }
  for (const Header& each : headers) append_line(text, {each.name, ": ", each.value});
  append_line(text, {is_request() ? "User-Agent: " : "Server: ", product});
  append_line(text, {"Content-Length: ", std::to_string(body.size())});
  return text.append("\r\n").append(body);
}

std::string new_tag() {
  return base::random_hex(8);
}

std::string new_call_id() {
  return base::random_hex(16);
}

std::string_view reason_phrase(uint16_t status) {
  const auto* const known = std::ranges::find(reason_phrases, status, [](const auto& entry) { return entry.first; });
  return known != std::end(reason_phrases) ? known->second : "Call Refused";
}

Message make_request(std::string method, std::string uri, std::string from, std::string to, std::string call_id,
                     uint32_t cseq) {
  Message request{.method = std::move(method), .uri = std::move(uri)};
  request.add("Max-Forwards", "70");
  request.add("From", std::move(from));
  request.add("To", std::move(to));
  request.add("Call-ID", std::move(call_id));
  request.add("CSeq", fmt::format("{} {}", cseq, request.method));
  return request;
}

Message make_companion(std::string method, const Message& invite, std::string_view to) {
  Message request{.method = std::move(method), .uri = invite.uri};
  for (const auto* name : {"Via", "Max-Forwards", "Route", "From", "Call-ID"}) request.copy_from(invite, name);
  request.add("To", std::string(to));
  const std::string_view cseq = invite.header("CSeq").value_or("");
  request.add("CSeq", fmt::format("{} {}", cseq.substr(0, cseq.find(' ')), request.method));
  return request;
}

Message make_response(const Received& request, uint16_t status, std::string_view local_tag) {
  Message response{.status = status};
  response.copy_from(request, "Via");
  response.copy_from(request, "From");
  if (const auto to = request.header("To")) {
    const bool tagged = !find_parameter(split_list(*to, ';'), "tag").value_or("").empty();
    const std::string tag = tagged ? "" : fmt::format(";tag={}", local_tag.empty() ? new_tag() : local_tag);
    response.add("To", std::string(*to) + tag);
  }
  response.copy_from(request, "Call-ID");
  response.copy_from(request, "CSeq");
  return response;
}

}  // namespace kelvaron::sip
