#include "support/sip_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace kelvaron::test {
namespace {

/// What follows `start`, up to the first of `stops`; empty when there is no `start`.
std::string after(std::string_view text, std::string_view start, std::string_view stops) {
  const size_t found = text.find(start);
  if (found == std::string_view::npos) return "";
  text.remove_prefix(found + start.size());
  return std::string(text.substr(0, text.find_first_of(stops)));
}

std::string md5(const std::string& text) {
  std::array<uint8_t, 16> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_md5(), nullptr);
  return base::hex_encode(digest);
}

}  // namespace

SipText::SipText(std::string datagram, net::SocketAddress sender) : text(std::move(datagram)), from(sender) {
  const std::string second_word = after(text, " ", " ");
  if (text.starts_with("SIP/2.0 ")) {
    status = std::stoi(second_word);
  } else {
    uri = second_word;
  }
  method = after(header("CSeq"), " ", "");
  cseq = base::parse_integer<uint32_t>(after(header("CSeq"), "", " ")).value_or(0);
  call_id = header("Call-ID");
  body = after(text, "\r\n\r\n", "");
}

std::vector<std::string> SipText::headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const std::string_view line : base::split(std::string_view(text).substr(0, text.find("\r\n\r\n")), '\n')) {
    const auto field = base::split_once(line, ':');
    if (field && field->first == name) values.emplace_back(base::trim(field->second));
  }
  return values;
}

std::string SipText::header(std::string_view name) const {
  const auto values = headers(name);
  return values.empty() ? "" : values.front();
}

std::string SipText::parameter(std::string_view header_name, std::string_view name) const {
  const std::string value = header(header_name);
  for (const char separator : {';', ' '}) {
    const std::string rest = after(value, fmt::format("{}{}=", separator, name), "");
    if (!rest.empty()) return rest.starts_with('"') ? after(rest, "\"", "\"") : after(rest, "", ";,");
  }
  return "";
}

std::string SipText::uri_of(std::string_view header_name) const {
  return after(header(header_name), "<", ">");
}

net::SocketAddress SipText::rtp_address() const {
  return {net::IpAddress::parse(after(after(body, "c=IN ", "\r"), " ", "")).value(),
          base::parse_integer<uint16_t>(after(body, "m=audio ", " ")).value()};
}

bool SipText::proves(std::string_view password, std::string_view header_name) const {
  const auto get = [&](std::string_view name) { return parameter(header_name, name); };
  const std::string qop = get("qop").empty() ? "" : fmt::format("{}:{}:auth:", get("nc"), get("cnonce"));
  const std::string secret = md5(fmt::format("{}:{}:{}", get("username"), get("realm"), password));
  return get("uri") == uri &&
         get("response") == md5(fmt::format("{}:{}:{}{}", secret, get("nonce"), qop, md5(method + ":" + uri)));
}

std::string sip_message(std::string_view first_line, const SipLines& lines, std::string_view body) {
  const bool typed = std::ranges::any_of(lines, [](const auto& line) { return line.starts_with("Content-Type:"); });
  return fmt::format("{}\r\n{}\r\n{}Content-Length: {}\r\n\r\n{}", first_line, fmt::join(lines, "\r\n"),
                     body.empty() || typed ? "" : "Content-Type: application/sdp\r\n", body.size(), body);
}

std::string sip_response(const SipText& request, int status, const SipLines& lines, std::string_view body,
                         std::string_view to_tag) {
  SipLines all;
  for (const char* name : {"Via", "From", "Call-ID", "CSeq"}) {
    for (const std::string& value : request.headers(name)) all.push_back(fmt::format("{}: {}", name, value));
  }
  const bool tagged = !request.parameter("To", "tag").empty();
  all.push_back(fmt::format("To: {}{}", request.header("To"), tagged ? "" : fmt::format(";tag={}", to_tag)));
  all.insert(all.end(), lines.begin(), lines.end());
  return sip_message(fmt::format("SIP/2.0 {} Scripted", status), all, body);
}

std::string sdp_text(const net::SocketAddress& rtp, std::string_view formats, std::string_view direction) {
  return fmt::format(
      "v=0\r\no=peer 1 1 IN {0} {1}\r\ns=-\r\nc=IN {0} {1}\r\nt=0 0\r\nm=audio {2} RTP/AVP {3}\r\n{4}a={5}\r\n",
      rtp.ip.is_v6() ? "IP6" : "IP4", rtp.ip, rtp.port, formats,
      formats.contains("101") ? "a=rtpmap:101 telephone-event/8000\r\n" : "", direction);
}

}  // namespace kelvaron::test
