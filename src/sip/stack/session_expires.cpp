#include "sip/stack/session_expires.h"

#include "base/text.h"
#include "sip/stack/message.h"

namespace kelvaron::sip {

Headers SessionExpires::response_headers() const {
  Headers headers{{"Session-Expires", fmt::format("{};refresher={}", interval, refresher)}, {"Supported", "timer"}};
  if (refresher == Refresher::Uac) headers.push_back({"Require", "timer"});
  return headers;
}

std::optional<SessionExpires> session_expires_of(const Message& request) {
  const auto pieces = split_list(request.header("Session-Expires").value_or(""), ';');
  const auto interval = pieces.empty() ? std::nullopt : base::parse_integer<uint64_t>(pieces.front());
  if (!interval) return std::nullopt;
  const bool is_uas = base::equals_ignore_case(find_parameter(pieces, "refresher").value_or(""), "uas");
  return SessionExpires{*interval, is_uas ? Refresher::Uas : Refresher::Uac};
}

}  // namespace kelvaron::sip
