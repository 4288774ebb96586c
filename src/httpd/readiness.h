#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/json_record.h"
#include "sip/endpoint_status.h"

// The checks behind GET /ready.

namespace kelvaron::httpd {

struct ReadyCheck {
  std::string name;
  bool ok = false;
  std::optional<std::string> detail;

  static const base::JsonRecord& json_record();
};

/// What an unprivileged user may still write on the file system of the path, or of its nearest ancestor that exists.
/// Blocks.
[[nodiscard]] std::optional<uint64_t> free_space_bytes(std::filesystem::path path);

[[nodiscard]] ReadyCheck check_db(bool healthy);
/// A file system that cannot be measured passes.
[[nodiscard]] ReadyCheck check_disk(std::optional<uint64_t> free_bytes);
[[nodiscard]] ReadyCheck check_rtp_ports(size_t free_pairs, size_t total_pairs);
/// Fails when there are trunks and none of them is usable.
[[nodiscard]] ReadyCheck check_sip_registration(std::span<const sip::TrunkRegistration> trunks);
[[nodiscard]] ReadyCheck check_reconciliation(bool projection_ready);

}  // namespace kelvaron::httpd
