#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_variant.h"

// What is recorded of a call's end. Billing systems read the JSON form: names and order must not change.

namespace kelvaron::store {

/// The call detail record.
struct Cdr {
  std::string call_id;
  std::string direction;  ///< "outbound" or "inbound".
  std::string trunk;
  std::string destination;
  std::optional<std::string> caller_id;
  std::optional<std::string> agent_id;
  std::string setup_time;
  std::optional<std::string> answer_time;
  std::string end_time;
  std::optional<int64_t> pdd_ms;  ///< Post-dial delay.
  std::optional<int64_t> ring_secs;
  int64_t duration_secs = 0;  ///< From set-up to end.
  int64_t billsec = 0;        ///< From answer to end.
  bool answered = false;
  std::string disposition;
  std::optional<int64_t> sip_code;
  std::optional<std::string> released_by;
  std::optional<std::string> codec;
  int64_t rtp_in_packets = 0;
  int64_t rtp_out_packets = 0;
  std::optional<int64_t> ttft_ms;  ///< From the answer to the agent's first audio.
  std::optional<std::string> backend;
  std::optional<std::string> model;

  [[nodiscard]] Json to_json_value() const { return base::to_json_value(*this); }

  bool operator==(const Cdr&) const = default;
  static const base::JsonRecord& json_record();
};

/// The call has no attempt to close.
struct NoAttempt {
  static constexpr std::string_view json_tag = "None";

  bool operator==(const NoAttempt&) const = default;
};

struct AttemptById {
  static constexpr std::string_view json_tag = "ById";

  int64_t id = 0;
  std::string result;
  int64_t talk_time = 0;  ///< Seconds.
  std::optional<int64_t> sip_code;

  bool operator==(const AttemptById&) const = default;
  static const base::JsonRecord& json_record();
};

/// Whatever attempt of the call is still open, with a duration of 0.
struct CloseOpenAttempt {
  static constexpr std::string_view json_tag = "CloseOpen";

  std::string result;

  bool operator==(const CloseOpenAttempt&) const = default;
  static const base::JsonRecord& json_record();
};

/// Which attempt row a call's end closes, and how.
using FinalizeAttempt = std::variant<NoAttempt, AttemptById, CloseOpenAttempt>;

/// In JSON, the array [url, payload].
struct ResultCallback {
  std::string url;
  std::string payload;

  bool operator==(const ResultCallback&) const = default;
};

/// One line of the CDR journal: enough to bring the database and the outbox up to date after a crash.
struct FinalizationEnvelope {
  uint32_t version = 1;
  std::string status;
  FinalizeAttempt attempt;
  Cdr cdr;
  std::optional<ResultCallback> callback;

  bool operator==(const FinalizationEnvelope&) const = default;
  static const base::JsonRecord& json_record();
};

[[nodiscard]] base::JsonResult<FinalizationEnvelope> parse_finalization_envelope(std::string_view line);

}  // namespace kelvaron::store

template <>
struct kelvaron::base::JsonCodec<kelvaron::store::ResultCallback> {
  static JsonResult<> read(JsonReader& reader, store::ResultCallback& callback);
  static void write(std::string& out, const store::ResultCallback& callback);
};
