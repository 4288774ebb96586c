#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "core/config.h"
#include "core/payload_limits.h"
#include "store/call_error.h"

// Trunks that are managed through the API. `registers` is the key and the column `register`.

namespace kelvaron::store {

inline constexpr std::string_view default_transport = "udp";

/// The body of POST /endpoints.
struct EndpointCreate {
  std::string name;
  std::string host;
  std::optional<std::string> outbound_proxy;
  std::string transport{default_transport};
  std::string number;
  bool registers = true;
  std::optional<std::string> username;
  std::optional<std::string> auth_username;
  std::optional<std::string> password;
  uint32_t expiry = 3600;
  uint64_t options_keepalive_secs = 0;
  bool active = true;

  static const base::JsonRecord& json_record();
};

/// The body of PUT /endpoints/{name}. What is absent stays as it is; a blank text, or an empty password, clears.
struct EndpointUpdate {
  std::optional<std::string> host;
  std::optional<std::string> outbound_proxy;
  std::optional<std::string> transport;
  std::optional<std::string> number;
  std::optional<bool> registers;
  std::optional<std::string> username;
  std::optional<std::string> auth_username;
  std::optional<std::string> password;
  std::optional<uint32_t> expiry;
  std::optional<uint64_t> options_keepalive_secs;

  static const base::JsonRecord& json_record();
};

/// A row of the table `endpoints`.
struct EndpointRecord {
  std::string name;
  std::string host;
  std::optional<std::string> outbound_proxy;
  std::optional<std::string> username;
  std::optional<std::string> auth_username;
  std::optional<std::string> password;
  std::string number;
  std::string transport{default_transport};
  bool registers = true;
  uint32_t expiry = 3600;               ///< Seconds.
  uint64_t options_keepalive_secs = 0;  ///< 0: as the SIP engine sees fit.
  bool active = true;
  std::string created_at;
  std::string updated_at;

  static EndpointRecord from_create(const EndpointCreate& body, const std::string& now);
  void apply_update(const EndpointUpdate& update);

  [[nodiscard]] core::TrunkConfig to_trunk_config() const;

  /// Equal for two records exactly when going from one to the other needs no change in the SIP engine.
  [[nodiscard]] std::string sip_fingerprint() const;

  bool operator==(const EndpointRecord&) const = default;
};

/// Every text as the client wrote it, then the record that the body makes.
[[nodiscard]] CallResult<> validate_endpoint_record(const EndpointCreate& body, const core::PayloadLimits& limits);

/// The record with the update applied, once the update's texts as the client wrote them and the record it makes pass.
[[nodiscard]] CallResult<EndpointRecord> validate_endpoint_update(EndpointRecord record, const EndpointUpdate& update,
                                                                  const core::PayloadLimits& limits);

}  // namespace kelvaron::store
