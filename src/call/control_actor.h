#pragma once

#include <set>
#include <unordered_map>
#include <vector>

#include "call/actor.h"
#include "store/endpoint_record.h"

namespace kelvaron::call {

struct RecordingEntry {
  std::string call_id;
  std::string token;  ///< What a download link must present.
  std::string expires_at;
};

/// The controller's copy of two small tables: the endpoints made through the API, and the recordings.
class ControlRegistry {
 public:
  static constexpr std::string_view log_target = "kelvaron_call::control_actor";
  static constexpr std::string_view end_message = "ControlActor loop terminated";
  static CallError unavailable() { return CallError::not_ready(); }

  ControlRegistry(std::vector<store::EndpointRecord> endpoints, std::vector<RecordingEntry> recordings);

  [[nodiscard]] std::optional<store::EndpointRecord> get_endpoint(const std::string& name) const;
  CallResult<> create_endpoint(const store::EndpointRecord& record);
  CallResult<> replace_endpoint(const store::EndpointRecord& record);
  CallResult<> remove_endpoint(const std::string& name);
  CallResult<> set_endpoint_active(const std::string& name, bool active);

  [[nodiscard]] std::optional<RecordingEntry> get_recording(const std::string& call_id) const;
  void upsert_recording(const RecordingEntry& entry);
  CallResult<> delete_recording(const std::string& call_id);

  /// The calls whose recording expires at `now` or before, the earliest first.
  [[nodiscard]] std::vector<std::string> list_expired_recordings(const std::string& now) const;

 private:
  std::unordered_map<std::string, store::EndpointRecord> endpoints_;
  std::unordered_map<std::string, RecordingEntry> recordings_;
  std::set<std::pair<std::string, std::string>> recording_expiry_;  // Expiry time and call id.
};

using ControlActorHandle = ActorHandle<ControlRegistry>;

[[nodiscard]] CallError endpoint_exists_error(std::string_view name);

}  // namespace kelvaron::call
