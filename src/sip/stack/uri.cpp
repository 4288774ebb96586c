#include "sip/stack/uri.h"

#include <osipparser2/osip_uri.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "net/address.h"
#include "sip/stack/osip.h"

namespace kelvaron::sip {
namespace {

/// What RFC 3261 §25.1 allows in a user part, but for ";" and "?", which many peers take for the end of it.
constexpr std::string_view plain_in_user = "!*'()&=+$,/";

bool is_forbidden(char c) {
  return base::is_ascii_control(c) || std::string_view(" \"<>").contains(c);
}

bool is_host(std::string_view host) {
  const auto in_name = [](char c) { return base::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; };
  return (!host.empty() && std::ranges::all_of(host, in_name)) || net::IpAddress::parse(host);
}

auto invalid(std::string_view problem, std::string_view text) {
  return fail(base::Error(fmt::format("{} in {}", problem, base::quoted(text))));
}

}  // namespace

Result<Uri> Uri::parse(std::string_view text) {
  if (std::ranges::any_of(text, is_forbidden)) return invalid("forbidden character", text);
  Uri uri;
  uri.text_ = text;
  using Parsed = osip::Owned<osip_uri_t, osip_uri_free>;
  const auto parsed = osip::is_modest(text) ? osip::parse<osip_uri_init, osip_uri_parse, Parsed>(uri.text_) : nullptr;
  if (!parsed) return invalid("syntax error", text);

  uri.scheme_ = base::to_lower(osip::text(parsed->scheme));
  if (uri.scheme_ != "sip" && uri.scheme_ != "sips") {
    const std::string_view rest = osip::text(parsed->string);
    if (uri.scheme_ == "tel") uri.set_user(rest.substr(0, rest.find(';')));
    return uri;
  }
  // oSIP unescapes the user into a C string, which ends at an escaped NUL or a malformed escape: the user is read here
  // from the text as written, where oSIP finds it, before the first "@" and a password's ":".
  if (parsed->username != nullptr) {
    const std::string_view written = std::string_view(uri.text_).substr(uri.text_.find(':') + 1);
    const std::string_view user_info = written.substr(0, written.find('@'));
    uri.set_user(user_info.substr(0, user_info.find(':')));
  }
  uri.host_ = osip::text(parsed->host);
  if (!is_host(uri.host_)) return invalid("invalid host", text);
  const auto port = parsed->port != nullptr ? base::parse_integer<uint16_t>(parsed->port) : default_sip_port;
  if (!port) return invalid("invalid port", text);
  uri.port_ = *port;
  uri.loose_router_ = osip::parameter(parsed->url_params, "lr").has_value();
  return uri;
}

void Uri::set_user(std::string_view written) {
  user_as_sent_ = written;
  user_ = base::percent_decode(written);
}

const std::string& Uri::shown_user() const {
  return base::is_plain_text(user_) ? user_ : user_as_sent_;
}

Result<Uri> Uri::make(std::string_view user, std::string_view host_and_port) {
  if (base::has_control_character(user)) return invalid("control character", user);
  if (host_and_port.find_first_of("@;?") != std::string_view::npos) return invalid("invalid host", host_and_port);
  return parse(
      fmt::format("sip:{}{}{}", base::percent_encode(user, plain_in_user), user.empty() ? "" : "@", host_and_port));
}

}  // namespace kelvaron::sip
