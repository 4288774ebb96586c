#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_variant.h"

// The lines of the callback journal: one for each change to the outbox.

namespace kelvaron::store {

struct EnqueueEvent {
  static constexpr std::string_view json_tag = "Enqueue";

  std::string call_id;
  std::string url;
  std::string payload;
  std::string created_at;

  static const base::JsonRecord& json_record();
};

struct RetryEvent {
  static constexpr std::string_view json_tag = "Retry";

  std::string call_id;
  int64_t attempts = 0;
  std::string next_retry_at;
  std::string error;

  static const base::JsonRecord& json_record();
};

struct DeliveredEvent {
  static constexpr std::string_view json_tag = "Delivered";

  std::string call_id;

  static const base::JsonRecord& json_record();
};

struct DeadEvent {
  static constexpr std::string_view json_tag = "Dead";

  std::string call_id;
  int64_t attempts = 0;
  std::string error;

  static const base::JsonRecord& json_record();
};

using CallbackEvent = std::variant<EnqueueEvent, RetryEvent, DeliveredEvent, DeadEvent>;

[[nodiscard]] const std::string& call_id_of(const CallbackEvent& event);
[[nodiscard]] std::string_view name_of(const CallbackEvent& event);

struct CallbackJournalRecord {
  uint32_t version = 1;
  CallbackEvent event;

  static const base::JsonRecord& json_record();
};

/// With its line feed.
[[nodiscard]] std::string journal_line(CallbackEvent event);

[[nodiscard]] base::JsonResult<CallbackJournalRecord> parse_callback_journal_record(std::string_view line);

}  // namespace kelvaron::store
