#include "sip/stack/parser.h"

#include <algorithm>

#include "base/text.h"

// Lines are cut here and oSIP reads single fields. Given the whole message it would refuse a call over a header that
// we ignore, rewrite the ones that we must echo, and leave nothing to address a 400 with.

namespace kelvaron::sip {
namespace {

constexpr size_t max_message_size = 16384;
constexpr size_t max_headers = 256;
constexpr std::string_view version = "SIP/2.0";

/// RFC 3261 §7.3.3, and RFC 4028 §4 for "x".
constexpr std::pair<std::string_view, std::string_view> compact_names[] = {
    {"i", "Call-ID"}, {"m", "Contact"}, {"l", "Content-Length"}, {"c", "Content-Type"},    {"f", "From"},
    {"t", "To"},      {"v", "Via"},     {"k", "Supported"},      {"x", "Session-Expires"},
};

/// Empty when all is well.
using Defect = std::string_view;

std::string_view long_name(std::string_view name) {
  for (const auto& [compact, full] : compact_names) {
    if (base::equals_ignore_case(name, compact)) return full;
  }
  return name;
}

/// With tabs and any other control characters as blanks.
std::string take_line(std::string_view& text) {
  const size_t end = std::min(text.find('\n'), text.size());
  std::string line(text.substr(0, end));
  text.remove_prefix(std::min(end + 1, text.size()));
  if (line.ends_with('\r')) line.pop_back();
  std::ranges::replace_if(line, base::is_ascii_control, ' ');
  return line;
}

/// Leaves the body in `text`.
Defect read_headers(std::string_view& text, Headers& headers) {
  Defect defect;
  for (std::string line = take_line(text); !line.empty(); line = take_line(text)) {
    if (headers.size() == max_headers) return "too many headers";
    const auto field = base::split_once(line, ':');
    if (line.starts_with(' ') && !headers.empty()) {
      std::string& value = headers.back().value;
      value.append(value.empty() ? "" : " ").append(base::trim(line));
    } else if (field && is_token(base::trim(field->first))) {
      headers.push_back({std::string(long_name(base::trim(field->first))), std::string(base::trim(field->second))});
    } else {
      defect = "malformed header line";
    }
  }
  return defect;
}

std::optional<uint16_t> status_in(std::string_view line) {
  const auto words = base::split(line, ' ');
  if (words.size() < 2 || words[1].size() != 3 || !base::equals_ignore_case(words[0], version)) return std::nullopt;
  const auto status = base::parse_integer<uint16_t>(words[1]);
  return status >= 100 && status <= 699 ? status : std::nullopt;
}

Defect read_request_line(std::string_view line, Received& request) {
  const auto words = base::split(base::trim(line), ' ');
  request.method = words.front();
  if (words.size() != 3 || !is_token(words[0]) || !base::equals_ignore_case(words[2], version)) {
    return "malformed request line";
  }
  auto target = Uri::parse(words[1]);
  if (!target) return "malformed Request-URI";
  request.uri = words[1];
  request.target = std::move(*target);
  return {};
}

/// Reads the topmost Via and, in a request, writes into it where the request really came from (RFC 3261 §18.2.1).
bool read_via(Received& message) {
  const auto header = std::ranges::find_if(
      message.headers, [](const Header& each) { return base::equals_ignore_case(each.name, "Via"); });
  if (header == message.headers.end()) return false;
  auto hops = split_list(header->value, ',');
  const auto via = hops.empty() ? std::nullopt : Via::parse(hops.front());
  if (!via) return false;
  message.via = *via;
  if (!message.is_request()) return true;

  auto pieces = split_list(hops.front(), ';');
  std::erase_if(pieces, [](std::string_view piece) {
    const std::string_view name = base::trim(piece.substr(0, piece.find('=')));
    return base::equals_ignore_case(name, "rport") || base::equals_ignore_case(name, "received");
  });
  std::string stamped = fmt::format("{}", fmt::join(pieces, ";"));
  if (via->wants_rport || net::IpAddress::parse(via->host) != message.source.ip) {
    stamped += fmt::format(";received={}", message.source.ip);
  }
  if (via->wants_rport) stamped += fmt::format(";rport={}", message.source.port);
  hops.front() = stamped;
  header->value = fmt::format("{}", fmt::join(hops, ", "));
  return true;
}

/// Empty when the header is missing or repeated.
std::string_view only(const Message& message, std::string_view name) {
  const auto count = std::ranges::count_if(
      message.headers, [&](const Header& each) { return base::equals_ignore_case(each.name, name); });
  return count == 1 ? *message.header(name) : "";
}

Defect read_identity(Received& message) {
  auto from = NameAddress::parse(only(message, "From"));
  auto to = NameAddress::parse(only(message, "To"));
  if (!from || !to) return "missing or malformed From or To";
  message.from = std::move(*from);
  message.to = std::move(*to);

  message.call_id = only(message, "Call-ID");
  if (!is_valid_call_id(message.call_id)) return "missing or malformed Call-ID";

  const auto cseq = split_list(only(message, "CSeq"), ' ');
  const auto number = cseq.size() == 2 ? base::parse_integer<uint32_t>(cseq[0]) : std::nullopt;
  if (!number || (message.is_request() && cseq[1] != message.method)) return "missing or malformed CSeq";
  message.cseq = *number;
  message.cseq_method = cseq[1];
  return {};
}

/// RFC 3261 §18.3: what lies beyond the length is discarded, and a body that falls short of it is an error.
Defect read_body(std::string_view rest, Message& message) {
  if (message.header("Content-Length")) {
    const auto length = base::parse_integer<size_t>(only(message, "Content-Length"));
    if (!length || *length > rest.size()) return "wrong Content-Length";
    rest = rest.substr(0, *length);
    std::erase_if(message.headers,
                  [](const Header& each) { return base::equals_ignore_case(each.name, "Content-Length"); });
  }
  message.body = rest;
  return {};
}

}  // namespace

std::optional<Received> parse_message(std::string_view datagram, const net::SocketAddress& source) {
  datagram.remove_prefix(std::min(datagram.find_first_not_of("\r\n"), datagram.size()));
  if (datagram.size() > max_message_size) return std::nullopt;
  Received message;
  message.source = source;
  const auto note = [&](Defect defect) {
    if (message.defect.empty()) message.defect = defect;
  };

  const std::string first_line = take_line(datagram);
  if (base::starts_with_ignore_case(first_line, "SIP/")) {
    const auto status = status_in(first_line);
    if (!status) return std::nullopt;
    message.status = *status;
  } else {
    note(read_request_line(first_line, message));
  }
  note(read_headers(datagram, message.headers));
  if (!read_via(message)) return std::nullopt;
  note(read_identity(message));
  note(read_body(datagram, message));
  if (!message.is_request() && !message.defect.empty()) return std::nullopt;
  return message;
}

}  // namespace kelvaron::sip
