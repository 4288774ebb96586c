#include "sip/stack/fields.h"

#include <osipparser2/osip_headers.h>

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "sip/stack/header.h"
#include "sip/stack/osip.h"

namespace kelvaron::sip {
namespace {

constexpr size_t max_call_id_size = 512;

std::string_view without_brackets(std::string_view host) {
  return host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
}

}  // namespace

std::optional<Via> Via::parse(std::string_view value) {
  if (!osip::is_modest(value)) return std::nullopt;
  using Parsed = osip::Owned<osip_via_t, osip_via_free>;
  const auto parsed = osip::parse<osip_via_init, osip_via_parse, Parsed>(std::string(value));
  if (!parsed) return std::nullopt;
  const auto port =
      parsed->port != nullptr ? base::parse_integer<uint16_t>(base::trim(parsed->port)) : default_sip_port;
  if (!port || osip::text(parsed->host).empty()) return std::nullopt;

  const auto parameter = [&](std::string_view name) { return osip::parameter(parsed->via_params, name); };
  const auto rport = base::parse_integer<uint16_t>(parameter("rport").value_or(""));
  return Via{.host = std::string(base::trim(parsed->host)),
             .port = *port,
             .branch = std::string(parameter("branch").value_or("")),
             .wants_rport = parameter("rport").has_value(),
             .received = net::IpAddress::parse(without_brackets(parameter("received").value_or(""))),
             .rport = rport == 0 ? std::nullopt : rport};
}

// The URI is cut out here because oSIP keeps only its unescaped pieces, and a route or a target must be echoed exactly.
std::optional<NameAddress> NameAddress::parse(std::string_view value) {
  const auto pieces = split_list(value, ';');
  if (pieces.empty()) return std::nullopt;
  std::string_view address = pieces.front();
  if (const size_t open = address.rfind('<'); open != std::string_view::npos && address.ends_with('>')) {
    address = base::trim(address.substr(open + 1, address.size() - open - 2));
  }
  auto uri = Uri::parse(address);
  if (!uri) return std::nullopt;
  return NameAddress{.uri = std::move(*uri),
                     .tag = find_parameter(pieces, "tag").value_or(""),
                     .expires = base::parse_integer<uint32_t>(find_parameter(pieces, "expires").value_or(""))};
}

bool is_valid_call_id(std::string_view text) {
  return !text.empty() && text.size() <= max_call_id_size &&
         std::ranges::none_of(text, [](char c) { return c == ' ' || base::is_ascii_control(c); });
}

std::string printable(std::string_view text) {
  return base::escape_controls(base::to_valid_utf8(text));
}

}  // namespace kelvaron::sip
