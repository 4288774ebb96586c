#include "call/control_actor.h"

namespace kelvaron::call {

using store::EndpointRecord;

CallError endpoint_exists_error(std::string_view name) {
  return CallError::conflict(fmt::format("endpoint '{}' already exists", name));
}

ControlRegistry::ControlRegistry(std::vector<EndpointRecord> endpoints, std::vector<RecordingEntry> recordings) {
  for (const EndpointRecord& record : endpoints) endpoints_[record.name] = record;
  for (const RecordingEntry& entry : recordings) upsert_recording(entry);
}

std::optional<EndpointRecord> ControlRegistry::get_endpoint(const std::string& name) const {
  if (!endpoints_.contains(name)) return std::nullopt;
  return endpoints_.at(name);
}

CallResult<> ControlRegistry::create_endpoint(const EndpointRecord& record) {
  if (!endpoints_.try_emplace(record.name, record).second) return fail(endpoint_exists_error(record.name));
  return {};
}

CallResult<> ControlRegistry::replace_endpoint(const EndpointRecord& record) {
  if (!endpoints_.contains(record.name)) return fail(CallError::not_found(record.name));
  endpoints_.at(record.name) = record;
  return {};
}

CallResult<> ControlRegistry::remove_endpoint(const std::string& name) {
  if (endpoints_.erase(name) == 0) return fail(CallError::not_found(name));
  return {};
}

CallResult<> ControlRegistry::set_endpoint_active(const std::string& name, bool active) {
  if (!endpoints_.contains(name)) return fail(CallError::not_found(name));
  endpoints_.at(name).active = active;
  return {};
}

std::optional<RecordingEntry> ControlRegistry::get_recording(const std::string& call_id) const {
  if (!recordings_.contains(call_id)) return std::nullopt;
  return recordings_.at(call_id);
}

void ControlRegistry::upsert_recording(const RecordingEntry& entry) {
  std::ignore = delete_recording(entry.call_id);
  recording_expiry_.emplace(entry.expires_at, entry.call_id);
  recordings_.emplace(entry.call_id, entry);
}

CallResult<> ControlRegistry::delete_recording(const std::string& call_id) {
  const auto node = recordings_.extract(call_id);
  if (!node) return fail(CallError::not_found(call_id));
  recording_expiry_.erase({node.mapped().expires_at, call_id});
  return {};
}

std::vector<std::string> ControlRegistry::list_expired_recordings(const std::string& now) const {
  std::vector<std::string> expired;
  for (const auto& [expires_at, call_id] : recording_expiry_) {
    if (expires_at > now) break;
    expired.push_back(call_id);
  }
  return expired;
}

}  // namespace kelvaron::call
