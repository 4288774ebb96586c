#include "support/http_exchange.h"

#include "support/tcp_client.h"

namespace kelvaron::test {

std::string HttpRequest::to_string() const {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  if (!net::find_header(headers, "Content-Length") && !net::find_header(headers, "Transfer-Encoding")) {
    text += fmt::format("Content-Length: {}\r\n", body.size());
  }
  return text + "\r\n" + body;
}

Json HttpReply::json() const {
  auto value = base::parse_json(body);
  if (!value) throw std::runtime_error(fmt::format("not JSON: {} {}", status, body));
  return std::move(*value);
}

std::string HttpReply::header(std::string_view name) const {
  return std::string(net::find_header(headers, name).value_or(""));
}

std::ostream& operator<<(std::ostream& out, const HttpReply& reply) {
  return out << reply.status << ' ' << reply.body.substr(0, 2000);
}

testing::Matcher<HttpReply> is_reply(int status, const testing::Matcher<std::string>& body) {
  return testing::AllOf(testing::Field("status", &HttpReply::status, status),
                        testing::Field("body", &HttpReply::body, body));
}

HttpReply http_exchange(uint16_t port, const HttpRequest& request) {
  const TcpClient client(port);
  if (!client) return {};
  client.send(request.to_string());
  const std::string text = client.read_to_end();
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};

  HttpReply reply{.status = std::stoi(text.substr(text.find(' '), 4)), .body = text.substr(head_end + 4)};
  for (const std::string_view line : base::split(std::string_view(text).substr(0, head_end), '\n')) {
    if (const auto field = base::split_once(line, ':')) {
      reply.headers.emplace_back(std::string(field->first), std::string(base::trim(field->second)));
    }
  }
  return reply;
}

}  // namespace kelvaron::test
