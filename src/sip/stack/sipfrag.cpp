#include "sip/stack/sipfrag.h"

#include "base/text.h"

namespace kelvaron::sip {

std::optional<uint16_t> sipfrag_status(std::string_view body) {
  constexpr std::string_view version = "SIP/2.0 ";
  body = base::trim(body);
  if (!base::starts_with_ignore_case(body, version)) return std::nullopt;
  body.remove_prefix(version.size());
  const std::string_view code = body.substr(0, 3);
  if (body.size() > 3 && body[3] != ' ' && body[3] != '\r' && body[3] != '\n') return std::nullopt;
  const auto status = base::parse_integer<uint16_t>(code);
  if (!status || *status < 100 || *status > 699) return std::nullopt;
  return status;
}

}  // namespace kelvaron::sip
