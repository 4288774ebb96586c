#include "call/endpoint_view.h"

#include "base/time.h"

namespace kelvaron::call {

EndpointView EndpointView::from_runtime(const sip::EndpointStatus& status, size_t calls_in_progress) {
  return {.name = status.name,
          .number = status.number,
          .host = status.host,
          .registers = status.registers,
          .source = std::string(to_string(status.source)),
          .active = status.active,
          .registration = std::string(status.registration_label()),
          .registration_code = status.registration_code,
          .registration_expires_in = status.registration_expires_in,
          .liveness = std::string(to_string(status.liveness)),
          .last_options_rtt_ms = status.last_options_rtt_ms,
          .last_seen = status.last_seen.transform(base::format_utc),
          .calls_in_progress = calls_in_progress};
}

const base::JsonRecord& EndpointView::json_record() {
  using base::json_member;
  using Self = EndpointView;
  static const base::JsonRecord record{
      "EndpointView",
      {
          json_member<&Self::name>("name"),
          json_member<&Self::number>("number"),
          json_member<&Self::host>("host"),
          json_member<&Self::registers>("register"),
          json_member<&Self::source>("source"),
          json_member<&Self::active>("active"),
          json_member<&Self::registration>("registration"),
          json_member<&Self::registration_code>("registration_code").omitted_when_absent(),
          json_member<&Self::registration_expires_in>("registration_expires_in").omitted_when_absent(),
          json_member<&Self::liveness>("liveness"),
          json_member<&Self::last_options_rtt_ms>("last_options_rtt_ms").omitted_when_absent(),
          json_member<&Self::last_seen>("last_seen").omitted_when_absent(),
          json_member<&Self::calls_in_progress>("calls_in_progress"),
      }};
  return record;
}

}  // namespace kelvaron::call
