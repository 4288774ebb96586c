#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

// The rows of the database's tables, their members in column order. Times are time stamps (store/timestamp.h).

namespace kelvaron::store {

struct CallRow {
  std::string call_id;
  std::string direction;  ///< "outbound" or "inbound".
  std::string trunk;
  std::string destination;
  std::optional<std::string> caller_id;
  std::optional<std::string> agent_id;
  std::string status;  ///< "queued", "in_progress", "completed", "failed" or "cancelled".
  std::optional<std::string> callback_url;
  bool recording = false;
  std::string payload;                         ///< JSON: the CallRequest, or the agent context of an inbound call.
  std::optional<std::string> next_attempt_at;  ///< From when a queued call is due.
  std::string created_at;
  std::string updated_at;

  bool operator==(const CallRow&) const = default;
};

struct AttemptRow {
  int64_t id = 0;
  std::string call_id;
  int64_t attempt_number = 0;  ///< From 1.
  std::string started_at;
  std::optional<std::string> ended_at;  ///< Absent while the attempt is open.
  std::optional<std::string> result;
  int64_t duration_seconds = 0;
  std::optional<int64_t> sip_final_code;

  bool operator==(const AttemptRow&) const = default;
};

/// A call with its attempts, by attempt number.
struct CallWithAttempts {
  CallRow row;
  std::vector<AttemptRow> attempts;
};

/// The attempt row that was just opened.
struct NewAttempt {
  [[nodiscard]] AttemptRow row_for(std::string call_id) const {
    return {id, std::move(call_id), attempt_number, started_at};
  }

  int64_t id = 0;
  int64_t attempt_number = 0;
  std::string started_at;
};

struct RecordingRow {
  std::string call_id;
  std::string token;  ///< What a download link must present.
  std::string expires_at;
  std::string created_at;

  bool operator==(const RecordingRow&) const = default;
};

struct InboundRouteRow {
  std::string trunk;
  std::string did_key;  ///< The normalised pattern.
  std::string did;      ///< The pattern as the client gave it.
  std::string handler_type;
  std::string handler_url;
  std::string created_at;
  std::string updated_at;

  bool operator==(const InboundRouteRow&) const = default;
};

/// From before the callback journal: such rows are read and purged, never written.
struct CallbackOutboxRow {
  std::string call_id;
  std::string url;
  std::string payload;
  std::string status;
  int64_t attempts = 0;
  std::string next_retry_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const CallbackOutboxRow&) const = default;
};

/// A call in progress as the API shows it. `answered_at` is the start of its open attempt.
[[nodiscard]] Json active_call_view(const CallRow& call, const std::optional<std::string>& answered_at);

}  // namespace kelvaron::store
