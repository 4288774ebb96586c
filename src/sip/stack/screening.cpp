#include "sip/stack/screening.h"

#include "base/text.h"
#include "sip/stack/session_expires.h"

namespace kelvaron::sip {
namespace {

constexpr uint64_t min_session_interval = 90;  // Seconds; RFC 4028 §4.

Message response_with(const Received& request, uint16_t status, const Headers& headers) {
  Message response = make_response(request, status);
  response.add(headers);
  return response;
}

}  // namespace

std::optional<Message> screen(const Received& request) {
  const std::string& scheme = request.target.scheme();
  if (scheme != "sip" && scheme != "sips" && scheme != "tel") return make_response(request, 416);

  auto unsupported = request.values("Require");
  std::erase_if(unsupported, [](std::string_view option) { return base::equals_ignore_case(option, "timer"); });
  if (!unsupported.empty()) {
    return response_with(request, 420, {{"Unsupported", fmt::format("{}", fmt::join(unsupported, ", "))}});
  }

  const auto timer = session_expires_of(request);
  if (timer && timer->interval < min_session_interval && (request.method == "INVITE" || request.method == "UPDATE")) {
    return response_with(request, 422, {{"Min-SE", std::to_string(min_session_interval)}});
  }
  return std::nullopt;
}

Message refuse_method(const Received& request) {
  if (request.method == "REGISTER" || request.method == "REFER") return make_response(request, 403);
  return response_with(request, 405, {{"Allow", std::string(allowed_methods)}});
}

Message answer_options(const Received& request) {
  return response_with(
      request, 200,
      {{"Allow", std::string(allowed_methods)}, {"Accept", std::string(sdp_content_type)}, {"Supported", "timer"}});
}

Message refuse_offer(const Received& request, const SdpRefusal& refusal) {
  Message response = make_response(request, 488);
  response.add("Warning", refusal.warning_header());
  return response;
}

}  // namespace kelvaron::sip
