#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/registry.h"
#include "base/time.h"
#include "call/control_actor.h"
#include "call/route_table.h"
#include "core/config.h"
#include "core/payload_limits.h"

namespace kelvaron::call {

/// The controller's settings. An absent limit does not apply.
struct ControllerConfig {
  size_t max_concurrent_calls = 0;  ///< Queued and running alike. 0: as many as `rtp_capacity`.
  size_t rtp_capacity = 10000;      ///< RTP port pairs.
  core::PayloadLimits payload_limits;
  Duration worker_period = 2s;  ///< How often queued calls are looked for.

  std::optional<Duration> call_setup = 120s;         ///< From dialling to the answer.
  std::optional<Duration> max_call_duration = 600s;  ///< From the answer.
  std::optional<Duration> rtp_timeout = 30s;         ///< For a call that names none of its own.
  core::TransferConfig transfer;

  /// Where the calls' agents find their backends. Empty: every call echoes.
  std::shared_ptr<const ai::AiBackendRegistry> ai_backends = std::make_shared<ai::AiBackendRegistry>();
  /// What a call's record says when the call names no backend, or no model.
  std::optional<std::string> default_backend;
  std::map<std::string, std::string> default_models;

  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  Duration webhook_timeout = 5s;
  Duration initial_silence = 1s;  ///< Of inbound calls, as is the playout depth.
  uint32_t playout_ms = 200;

  std::optional<std::filesystem::path> data_dir;  ///< Holds the callback journal's directory.
  std::optional<std::filesystem::path> cdr_dir;
  uint64_t cdr_retention_days = 90;  ///< 0: for ever, as below.
  uint64_t db_retention_days = 90;

  std::optional<std::filesystem::path> recordings_dir;
  std::string recording_base_url = "http://127.0.0.1:7060";
  Duration recording_retention = 24h;

  /// What the database held at start-up. The control actor takes both.
  std::vector<store::EndpointRecord> endpoint_specs;
  std::vector<RecordingEntry> persisted_recordings;
};

/// A callback is remembered for as long as either record could bring it back: for ever when either is kept for ever.
[[nodiscard]] uint64_t callback_retention_days(const ControllerConfig& config);

}  // namespace kelvaron::call
