#include "core/transfer_policy.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/numbering_plan.h"

namespace kelvaron::core {
namespace {

using base::equals_ignore_case;

constexpr size_t max_e164_digits = 15;

std::string_view before(std::string_view text, std::string_view separators) {
  return text.substr(0, text.find_first_of(separators));
}

std::string_view unwrap(std::string_view text) {
  text = base::trim(text);
  return text.starts_with('<') && text.ends_with('>') ? text.substr(1, text.size() - 2) : text;
}

// Schemes are case-insensitive (RFC 3261 §19.1.4): "SIP:ceo@gw1" names the same party as "sip:ceo@gw1".
bool has_scheme(std::string_view text) {
  return base::starts_with_ignore_case(text, "sip:") || base::starts_with_ignore_case(text, "sips:");
}

std::string_view without_scheme(std::string_view text) {
  return has_scheme(text) ? text.substr(text.find(':') + 1) : text;
}

bool has_white_space(std::string_view text) {
  for (; !text.empty(); base::take_character(text)) {
    if (base::trim_start(text).size() != text.size()) return true;
  }
  return false;
}

// An IPv6 literal keeps its brackets, and its colons are no port.
std::string_view without_port(std::string_view host) {
  return host.starts_with('[') ? host.substr(0, host.find(']') + 1) : before(host, ":");
}

// A port counts only when both sides name one.
bool host_matches(std::string_view host, std::string_view domain) {
  return equals_ignore_case(host, domain) || equals_ignore_case(without_port(host), domain) ||
         equals_ignore_case(host, without_port(domain));
}

// How a trunk dials the number: a leading "00" is the international prefix, and the visual separators of RFC 3966
// §5.1.1 are dropped, as is white space that an escape can slip in ("0033%20899"). So "0033-899" reaches what
// "+33899*" denies.
std::string dialled_number(std::string_view user) {
  std::string number;
  while (!user.empty()) {
    const std::string_view rest = base::trim_start(user);
    if (rest.size() != user.size()) {
      user = rest;
      continue;
    }
    const char c = user.front();
    user.remove_prefix(1);
    if (!std::string_view("-.()").contains(c)) number += c;
  }
  if (number.starts_with("00")) number.replace(0, 2, "+");
  return number;
}

// SIP spells a URI in printable ASCII; around it, the model may leave spaces and the angle brackets of a name-addr.
bool is_sip_text(std::string_view destination, std::string_view target) {
  const size_t start = static_cast<size_t>(target.data() - destination.data());
  for (size_t i = 0; i < destination.size(); ++i) {
    const auto c = static_cast<unsigned char>(destination[i]);
    const bool inside = i >= start && i < start + target.size();
    if (inside ? (c <= 0x20 || c >= 0x7f || std::string_view("\"<>").contains(static_cast<char>(c)))
               : !std::string_view(" <>").contains(static_cast<char>(c))) {
      return false;
    }
  }
  return true;
}

// What a gateway that keeps the digits of a user could read as another number: bytes that are no text, a character
// that does not show (a control or a format character), or one that some read as its ASCII twin (a digit of another
// script, a full-width form such as "\uff0b" for "+").
bool may_read_as_another_user(std::string_view user) {
  if (!base::is_plain_text(user)) return true;
  while (!user.empty()) {
    const char32_t c = base::take_character(user).value_or(base::replacement_character);
    const bool full_width = c >= 0xff01 && c <= 0xff5e;
    if (c >= 0x80 && (base::is_decimal_digit(c) || full_width)) return true;
  }
  return false;
}

// `maddr` sends the request to another host than the one that was checked.
bool has_maddr(std::string_view decoded_target) {
  const auto parts = base::split(decoded_target, ';');
  return std::any_of(parts.begin() + 1, parts.end(),
                     [](std::string_view parameter) { return equals_ignore_case(before(parameter, "=?"), "maddr"); });
}

// Gateways drop the separators of a number, so "+33-899" would reach what "+33899*" denies.
bool is_plain_if_number(std::string_view user) {
  return !user.starts_with('+') || base::is_all_digits(user.substr(1));
}

}  // namespace

Party::Party(std::string_view destination) : target(unwrap(destination)) {
  const std::string_view rest = has_scheme(target) ? target.substr(target.find(':') + 1) : target;
  if (const auto parts = base::split_once(before(rest, ";?"), '@');
      parts && !parts->first.empty() && !parts->second.empty()) {
    user_part = parts->first;
    host_port = parts->second;
  }
  const auto [user_text, host_text] = base::split_once(rest, '@').value_or(std::pair{rest, ""});
  user = base::percent_decode(before(user_text, ":;?"));
  host = host_text.starts_with('[') ? host_text.substr(0, host_text.find(']') + 1) : before(host_text, ":;?");
  if (host.ends_with('.')) host.pop_back();
  number = dialled_number(user);
  carrier_number = carrier_reading(number);
  headers = target.contains('?');
  // A tel URI has no host (RFC 3966): "tel:+33899@pbx" would reach the number while the patterns read a user "tel".
  const bool tel_with_host = base::starts_with_ignore_case(target, "tel:") && target.contains('@');
  well_formed = !target.empty() && is_sip_text(destination, target) && !tel_with_host &&
                std::ranges::count(target, '@') <= 1 && !has_maddr(base::percent_decode(target)) &&
                !may_read_as_another_user(user) && !number.starts_with("+0") && is_plain_if_number(user) &&
                is_plain_if_number(before(rest, "@"));
}

namespace {

ConfigResult<std::vector<TransferPattern>> compile(std::string_view list, const std::vector<std::string>& entries,
                                                   Result<TransferPattern> (*parse)(std::string_view)) {
  std::vector<TransferPattern> patterns;
  for (const std::string& entry : entries) {
    auto pattern = parse(entry);
    if (!pattern) {
      return fail(
          ConfigError::validation(fmt::format("invalid transfer.{} pattern '{}': {}", list, entry, pattern.error())));
    }
    patterns.push_back(*std::move(pattern));
  }
  return patterns;
}

auto malformed(fmt::format_string<std::string_view&> message, std::string_view pattern) {
  return fail(base::Error(fmt::format(message, pattern)));
}

}  // namespace

TransferPattern::TransferPattern(Kind kind, std::string_view text, std::string_view domain)
    : kind_(kind), text_(text), domain_(base::to_lower(domain)) {}

Result<TransferPattern> TransferPattern::parse(std::string_view text) {
  text = unwrap(text);
  if (text.empty()) return fail(base::Error("pattern cannot be empty"));
  if (has_white_space(text)) return malformed("pattern '{}' contains whitespace", text);
  if (text.starts_with('+')) return parse_number(text);
  if (has_scheme(text)) {
    if (without_scheme(text).empty()) return malformed("invalid SIP URI '{}' (empty body)", text);
    return TransferPattern(Kind::SipUri, text);
  }
  const auto parts = base::split_once(text, '@');
  if (!parts) return malformed("unrecognized pattern format '{}'", text);
  const auto [user, domain] = *parts;
  const bool has_domain = !domain.empty() && !domain.contains('@');
  if (user == "*") {
    if (!has_domain) return malformed("invalid wildcard domain pattern '{}'", text);
    return TransferPattern(Kind::WildcardDomain, "", domain);
  }
  if (user.empty() || !has_domain) return malformed("invalid user@domain pattern '{}'", text);
  return TransferPattern(Kind::UserAtDomain, user, domain);
}

Result<TransferPattern> TransferPattern::parse_deny(std::string_view text) {
  const std::string_view unwrapped = unwrap(text);
  const bool prefix = unwrapped.ends_with('*');
  const std::string_view digits = prefix ? unwrapped.substr(0, unwrapped.size() - 1) : unwrapped;
  if (digits.empty() || !base::is_all_digits(digits)) return parse(text);
  const std::string number = dialled_number(digits);
  const bool international = number.starts_with('+');
  const size_t count = number.size() - (international ? 1 : 0);
  if (!prefix && (count == 0 || count > max_e164_digits)) return parse(text);
  if (international) return TransferPattern(prefix ? Kind::E164Prefix : Kind::E164Exact, number);
  return TransferPattern(prefix ? Kind::NationalPrefix : Kind::NationalExact, number);
}

Result<TransferPattern> TransferPattern::parse_number(std::string_view text) {
  if (text.ends_with('*')) {
    const std::string_view prefix = text.substr(0, text.size() - 1);
    if (prefix == "+" || base::is_all_digits(prefix.substr(1))) return TransferPattern(Kind::E164Prefix, prefix);
    return malformed("invalid E.164 prefix pattern '{}' (non-digit characters before '*')", text);
  }
  const std::string_view digits = text.substr(1);
  if (base::is_all_digits(digits) && digits.size() <= max_e164_digits) return TransferPattern(Kind::E164Exact, text);
  return malformed("invalid E.164 pattern '{}' (expected 1-15 digits after '+')", text);
}

bool TransferPattern::matches(const Party& destination, std::span<const std::string> number_hosts) const {
  const std::string_view target = destination.target;
  const bool has_address = !destination.host_port.empty();
  const auto is_number_host = [&](const std::string& host) { return host_matches(destination.host_port, host); };
  switch (kind_) {
    case Kind::SipUri:
      return equals_ignore_case(target, text_) || equals_ignore_case(target, without_scheme(text_)) ||
             equals_ignore_case(without_scheme(target), text_);
    case Kind::WildcardDomain:
      return has_address && host_matches(destination.host_port, domain_);
    case Kind::UserAtDomain:
      return has_address && destination.user_part == text_ && host_matches(destination.host_port, domain_);
    case Kind::E164Prefix:
    case Kind::E164Exact:
    case Kind::NationalPrefix:
    case Kind::NationalExact:
      if (!target.contains('@')) return matches_number(target);
      return has_address && std::ranges::any_of(number_hosts, is_number_host) && matches_number(destination.user_part);
  }
  return false;
}

bool TransferPattern::is_number() const {
  return kind_ == Kind::E164Prefix || kind_ == Kind::E164Exact || kind_ == Kind::NationalPrefix ||
         kind_ == Kind::NationalExact;
}

bool TransferPattern::matches_number(std::string_view number) const {
  if (kind_ == Kind::E164Prefix || kind_ == Kind::NationalPrefix) return number.starts_with(text_);
  return is_number() && number == text_;
}

std::optional<TransferPattern> TransferPattern::reduced_to_party() const {
  if (kind_ != Kind::SipUri) return std::nullopt;
  const Party party(text_);
  return TransferPattern(Kind::SipUri,
                         party.host.empty() ? "sip:" + party.user : "sip:" + party.user + "@" + party.host);
}

std::optional<TransferPattern> TransferPattern::carrier_read() const {
  if (kind_ != Kind::E164Prefix && kind_ != Kind::E164Exact) return std::nullopt;
  std::string read = carrier_reading(text_);
  if (read == text_) return std::nullopt;
  return TransferPattern(kind_, read);
}

namespace {

// A number is denied at any host, as the trunk would dial it, and as the carriers beyond the trunk read it: they drop
// the national prefix after the country code, so "+330899" rings what "+33899*" denies.
bool denies(const std::vector<TransferPattern>& deny, const Party& party) {
  const std::string user_at_host = party.user + "@" + party.host;
  const Party at_host(user_at_host);
  const Party user(party.user);
  return std::ranges::any_of(deny, [&](const TransferPattern& pattern) {
    if (pattern.is_number())
      return pattern.matches_number(party.number) || pattern.matches_number(party.carrier_number);
    return pattern.matches(party) || pattern.matches(at_host) || pattern.matches(user);
  });
}

}  // namespace

ConfigResult<TransferPolicy> TransferPolicy::from_config(const TransferConfig& config,
                                                         std::vector<std::string> number_hosts) {
  TransferPolicy policy;
  policy.number_hosts_ = std::move(number_hosts);
  TRY_ASSIGN(policy.allow_, compile("allow", config.allow, &TransferPattern::parse));
  TRY_ASSIGN(policy.deny_, compile("deny", config.deny, &TransferPattern::parse_deny));
  const size_t written = policy.deny_.size();
  for (size_t i = 0; i < written; ++i) {
    if (auto party = policy.deny_[i].reduced_to_party()) policy.deny_.push_back(*std::move(party));
    if (auto read = policy.deny_[i].carrier_read()) policy.deny_.push_back(*std::move(read));
  }
  return policy;
}

Result<std::string, TransferRefusal> TransferPolicy::check(std::string_view destination) const {
  const Party party(destination);
  // A blind transfer has no use for URI headers, and the patterns compare only whom a destination reaches.
  if (party.headers) return fail(TransferRefusal::UriHeaders);
  if (!party.well_formed) return fail(TransferRefusal::Malformed);
  const bool allowed = std::ranges::any_of(
      allow_, [&](const TransferPattern& pattern) { return pattern.matches(party, number_hosts_); });
  if (!allowed || denies(deny_, party)) return fail(TransferRefusal::NotAllowed);
  return std::string(party.target);
}

}  // namespace kelvaron::core
