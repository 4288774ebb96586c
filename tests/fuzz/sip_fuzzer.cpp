#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"
#include "sip/sdp.h"
#include "sip/stack/digest.h"
#include "sip/stack/parser.h"
#include "sip/stack/screening.h"
#include "sip/stun.h"

namespace {

using namespace kelvaron;
using namespace kelvaron::sip;

const net::SocketAddress address{net::IpAddress::loopback(), 5060};

void require(bool holds) {
  if (!holds) std::abort();
}

/// Whatever offer we take, our answer must be readable and must survive a refresh.
void fuzz_sdp(std::string_view text) {
  const std::vector<net::IpAddress> broadcasts{net::IpAddress::parse("192.0.2.255").value()};
  const auto offer = parse_remote_sdp(text, broadcasts);
  if (!offer) return require(base::is_valid_utf8(offer.error().to_string()));
  const std::string answer = build_sdp_answer(address, *offer);
  require(parse_remote_sdp(answer, {}).has_value());
  std::ignore = SdpSession(answer, *offer).respond_to(text, broadcasts);
}

/// Whatever request we take, our response must have exactly the lines that we put into it.
void fuzz_message(std::string_view text) {
  const auto message = parse_message(text, address);
  if (!message) return;
  for (const std::string_view value : message->values("Contact")) std::ignore = NameAddress::parse(value);
  Message response = screen(*message).value_or(make_response(*message, 200));
  if (Authenticator authenticator({"a", "b"}); authenticator.accept_challenge(*message)) authenticator.sign(response);
  const std::string sent = response.serialize();
  require(std::cmp_equal(std::ranges::count_if(sent, base::is_ascii_control), 2 * (response.headers.size() + 4)));
  fuzz_sdp(message->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = base::as_text({data, size});
  fuzz_message(text);
  fuzz_sdp(text);
  std::ignore = parse_stun_binding_response({data, size}, {});
  return 0;
}
