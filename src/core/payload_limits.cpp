#include "core/payload_limits.h"

#include "base/text.h"

namespace kelvaron::core {
namespace {

void override_limit(size_t& limit, std::optional<size_t> configured, const std::string& variable) {
  size_t value = configured.value_or(0);
  if (value == 0) {
    const std::string text = base::environment_variable(variable).value_or("");
    value = base::parse_integer<size_t>(base::trim(text)).value_or(0);
  }
  if (value != 0) limit = value;
}

}  // namespace

PayloadLimits resolve_payload_limits(const PayloadLimitsOverride& configured) {
  PayloadLimits limits;
  override_limit(limits.objectives_len, configured.objectives_len, "KELVARON_MAX_OBJECTIVES_LEN");
  override_limit(limits.first_message_len, configured.first_message_len, "KELVARON_MAX_FIRST_MESSAGE_LEN");
  override_limit(limits.url_len, configured.url_len, "KELVARON_MAX_URL_LEN");
  override_limit(limits.short_field_len, configured.short_field_len, "KELVARON_MAX_SHORT_FIELD_LEN");
  override_limit(limits.proxy_tools, configured.proxy_tools, "KELVARON_MAX_PROXY_TOOLS");
  return limits;
}

}  // namespace kelvaron::core
