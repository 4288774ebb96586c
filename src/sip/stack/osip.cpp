#include "sip/stack/osip.h"

#include <osipparser2/osip_port.h>
#include <osipparser2/osip_uri.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace kelvaron::sip::osip {

void silence() {
  static std::once_flag once;
  std::call_once(once, [] {
    osip_trace_initialize_func(TRACE_LEVEL0, [](const char*, int, osip_trace_level_t, const char*, va_list) {});
  });
}

std::optional<std::string_view> parameter(const osip_list_t& parameters, std::string_view name) {
  for (const auto* each : items<osip_uri_param_t>(parameters)) {
    if (base::equals_ignore_case(base::trim(text(each->gname)), name)) return base::trim(text(each->gvalue));
  }
  return std::nullopt;
}

bool is_modest(std::string_view field) {
  constexpr size_t max_size = 2048;
  constexpr ptrdiff_t max_separators = 64;
  return !field.empty() && field.size() <= max_size &&
         std::ranges::count_if(field, [](char c) { return c == ';' || c == '&'; }) <= max_separators;
}

}  // namespace kelvaron::sip::osip
