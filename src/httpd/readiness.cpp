#include "httpd/readiness.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "base/time.h"

namespace kelvaron::httpd {
namespace {

constexpr uint64_t min_free_mib = 500;

ReadyCheck check_flag(std::string name, bool ok, std::string failure) {
  return {std::move(name), ok, ok ? std::nullopt : std::optional(std::move(failure))};
}

}  // namespace

const base::JsonRecord& ReadyCheck::json_record() {
  using base::json_member;
  static const base::JsonRecord record{"ReadyCheck",
                                       {json_member<&ReadyCheck::name>("name"), json_member<&ReadyCheck::ok>("ok"),
                                        json_member<&ReadyCheck::detail>("detail").omitted_when_absent()}};
  return record;
}

std::optional<uint64_t> free_space_bytes(std::filesystem::path path) {
  if (path.native().contains('\0')) return std::nullopt;  // It would name another directory.
  for (;; path = path.parent_path()) {
    struct statvfs volume{};
    if (statvfs(path.empty() ? "." : path.c_str(), &volume) == 0) {
      return base::saturating_multiply(volume.f_bavail, volume.f_frsize);
    }
    if (!path.has_relative_path()) return std::nullopt;
  }
}

ReadyCheck check_db(bool healthy) {
  return check_flag("db", healthy, "db is unhealthy or unreachable");
}

ReadyCheck check_disk(std::optional<uint64_t> free_bytes) {
  if (!free_bytes) return {"disk", true, "not probeable on this platform"};
  const uint64_t free_mib = *free_bytes >> 20;
  if (free_mib >= min_free_mib) return {"disk", true, fmt::format("{} MiB free", free_mib)};
  return {"disk", false,
          fmt::format("only {} MiB free (< {} MiB threshold) on recordings volume", free_mib, min_free_mib)};
}

ReadyCheck check_rtp_ports(size_t free_pairs, size_t total_pairs) {
  if (free_pairs > 0) return {"rtp_ports", true, fmt::format("{}/{} free", free_pairs, total_pairs)};
  return {"rtp_ports", false, fmt::format("no free RTP port pair ({} total exhausted)", total_pairs)};
}

ReadyCheck check_sip_registration(std::span<const sip::TrunkRegistration> trunks) {
  if (trunks.empty()) return {"sip_registration", true, "no trunk configured"};
  const auto usable = std::ranges::count(trunks, sip::RegistrationState::Registered, &sip::TrunkRegistration::state);
  if (usable == 0)
    return {"sip_registration", false, fmt::format("no trunk registered ({} configured)", trunks.size())};
  return {"sip_registration", true, fmt::format("{}/{} trunk(s) usable", usable, trunks.size())};
}

ReadyCheck check_reconciliation(bool projection_ready) {
  return check_flag("reconciliation", projection_ready, "startup reconciliation in progress");
}

}  // namespace kelvaron::httpd
