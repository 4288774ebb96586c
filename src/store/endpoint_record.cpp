#include "store/endpoint_record.h"

#include <algorithm>

#include "base/text.h"
#include "store/text_check.h"

namespace kelvaron::store {
namespace {

using base::json_member;
using OptionalText = std::optional<std::string>;

constexpr size_t max_name_length = 64;

OptionalText unless_blank(const OptionalText& text) {
  return base::non_blank(text) ? text : std::nullopt;
}

OptionalText unless_empty(const OptionalText& text) {
  return text == "" ? std::nullopt : text;
}

bool is_name_character(char c) {
  return base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

auto invalid(std::string reason) {
  return fail(CallError::validation(std::move(reason)));
}

// Most of these texts go into SIP headers, where a line break would start a header of the client's choosing; none of
// them has a use for a control character, which would only reach the logs and the stored row, and the hosts, names and
// numbers none for a format character either. They are read as the client wrote them, before the record trims them.
template <class Body>
CallResult<> check_texts_as_written(const Body& body, const core::PayloadLimits& limits) {
  const auto check = [&](std::string_view key, const auto& text, TextLayout layout = TextLayout::Name) {
    return check_text(fmt::format("endpoint {}", key), text, limits.short_field_len, layout);
  };
  TRY(check("host", body.host));
  TRY(check("outbound_proxy", body.outbound_proxy));
  TRY(check("username", body.username));
  TRY(check("auth_username", body.auth_username));
  // A secret is not shown, and may be any text that the registrar takes.
  TRY(check("password", body.password, TextLayout::Line));
  return check("number", body.number);
}

// What a record must hold besides its name and texts.
CallResult<> validate_settings(const EndpointRecord& record) {
  if (record.host.empty()) return invalid("endpoint host is required");
  if (record.transport != "udp" && record.transport != "tcp" && record.transport != "tls") {
    return invalid("transport must be one of udp|tcp|tls");
  }
  if (record.expiry == 0) return invalid("expiry must be > 0");
  if (record.registers && !(unless_empty(record.username) && unless_empty(record.password))) {
    return invalid("register=true requires username and password");
  }
  return {};
}

}  // namespace

const base::JsonRecord& EndpointCreate::json_record() {
  static const base::JsonRecord record{
      "EndpointCreate",
      {
          json_member<&EndpointCreate::name>("name"),
          json_member<&EndpointCreate::host>("host"),
          json_member<&EndpointCreate::outbound_proxy>("outbound_proxy").defaulted(),
          json_member<&EndpointCreate::transport>("transport").defaulted(),
          json_member<&EndpointCreate::number>("number").defaulted(),
          json_member<&EndpointCreate::registers>("register").defaulted(),
          json_member<&EndpointCreate::username>("username").defaulted(),
          json_member<&EndpointCreate::auth_username>("auth_username").defaulted(),
          json_member<&EndpointCreate::password>("password").defaulted(),
          json_member<&EndpointCreate::expiry>("expiry").defaulted(),
          json_member<&EndpointCreate::options_keepalive_secs>("options_keepalive_secs").defaulted(),
          json_member<&EndpointCreate::active>("active").defaulted(),
      }};
  return record;
}

const base::JsonRecord& EndpointUpdate::json_record() {
  static const base::JsonRecord record{
      "EndpointUpdate",
      {
          json_member<&EndpointUpdate::host>("host").defaulted(),
          json_member<&EndpointUpdate::outbound_proxy>("outbound_proxy").defaulted(),
          json_member<&EndpointUpdate::transport>("transport").defaulted(),
          json_member<&EndpointUpdate::number>("number").defaulted(),
          json_member<&EndpointUpdate::registers>("register").defaulted(),
          json_member<&EndpointUpdate::username>("username").defaulted(),
          json_member<&EndpointUpdate::auth_username>("auth_username").defaulted(),
          json_member<&EndpointUpdate::password>("password").defaulted(),
          json_member<&EndpointUpdate::expiry>("expiry").defaulted(),
          json_member<&EndpointUpdate::options_keepalive_secs>("options_keepalive_secs").defaulted(),
      }};
  return record;
}

EndpointRecord EndpointRecord::from_create(const EndpointCreate& body, const std::string& now) {
  return {
      .name = std::string(base::trim(body.name)),
      .host = std::string(base::trim(body.host)),
      .outbound_proxy = unless_blank(body.outbound_proxy),
      .username = unless_blank(body.username),
      .auth_username = unless_blank(body.auth_username),
      .password = unless_empty(body.password),
      .number = std::string(base::trim(body.number)),
      .transport = body.transport,
      .registers = body.registers,
      .expiry = body.expiry,
      .options_keepalive_secs = body.options_keepalive_secs,
      .active = body.active,
      .created_at = now,
      .updated_at = now,
  };
}

void EndpointRecord::apply_update(const EndpointUpdate& update) {
  if (update.host) host = base::trim(*update.host);
  if (update.number) number = base::trim(*update.number);
  if (update.outbound_proxy) outbound_proxy = base::non_blank(update.outbound_proxy);
  if (update.username) username = base::non_blank(update.username);
  if (update.auth_username) auth_username = base::non_blank(update.auth_username);
  if (update.password) password = unless_empty(update.password);
  transport = update.transport.value_or(transport);
  registers = update.registers.value_or(registers);
  expiry = update.expiry.value_or(expiry);
  options_keepalive_secs = update.options_keepalive_secs.value_or(options_keepalive_secs);
}

core::TrunkConfig EndpointRecord::to_trunk_config() const {
  return {
      .name = name,
      .registrar = host,
      .outbound_proxy = outbound_proxy,
      .username = username.value_or(""),
      .auth_username = unless_empty(auth_username).value_or(username.value_or("")),
      .password = password.value_or(""),
      .number = number,
      .transport = transport,
      .registers = registers,
      .expiry = expiry,
  };
}

std::string EndpointRecord::sip_fingerprint() const {
  return fmt::format("{}|{}|{}|{}|{:x}|{}|{}|{}|{}|{}", host, base::debug_text(outbound_proxy),
                     base::debug_text(username), base::debug_text(auth_username), std::hash<OptionalText>{}(password),
                     number, transport, registers, expiry, options_keepalive_secs);
}

CallResult<> validate_endpoint_record(const EndpointCreate& body, const core::PayloadLimits& limits) {
  TRY(check_text("endpoint name", body.name, limits.short_field_len, TextLayout::Name));
  TRY(check_texts_as_written(body, limits));
  const EndpointRecord record = EndpointRecord::from_create(body, "");
  if (record.name.empty()) return invalid("endpoint name is required");
  if (record.name.size() > max_name_length || !std::ranges::all_of(record.name, is_name_character)) {
    return invalid("endpoint name must match [A-Za-z0-9._-]{1,64}");
  }
  return validate_settings(record);
}

CallResult<EndpointRecord> validate_endpoint_update(EndpointRecord record, const EndpointUpdate& update,
                                                    const core::PayloadLimits& limits) {
  TRY(check_texts_as_written(update, limits));
  record.apply_update(update);
  TRY(validate_settings(record));
  return record;
}

}  // namespace kelvaron::store
