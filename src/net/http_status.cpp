#include "net/http_status.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace kelvaron::net {

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  const std::string_view phrase =
      known == http::status::unknown ? "<unknown status code>" : std::string_view(http::obsolete_reason(known));
  return fmt::format("{} {}", status, phrase);
}

}  // namespace kelvaron::net
