#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "base/json.h"
#include "net/http_message.h"

namespace kelvaron::test {

struct HttpRequest {
  /// With the body's length, unless the headers say how it is framed.
  [[nodiscard]] std::string to_string() const;

  std::string method;
  std::string target;
  std::string body;
  net::HttpHeaders headers;
};

struct HttpReply {
  /// The body as JSON. Throws when it is not.
  [[nodiscard]] Json json() const;
  /// Empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;

  int status = 0;  ///< 0: the connection was refused, or closed without an answer.
  net::HttpHeaders headers;
  std::string body;
};

std::ostream& operator<<(std::ostream& out, const HttpReply& reply);

/// `EXPECT_THAT(reply, is_reply(404, HasSubstr("not found")))`. A text in place of a matcher is the whole body.
[[nodiscard]] testing::Matcher<HttpReply> is_reply(int status, const testing::Matcher<std::string>& body);

/// One request to a loopback port, on a connection of its own. From any thread.
HttpReply http_exchange(uint16_t port, const HttpRequest& request);

}  // namespace kelvaron::test
