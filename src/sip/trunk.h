#pragma once

#include "base/result.h"
#include "core/config.h"
#include "net/address.h"
#include "runtime/task.h"
#include "sip/stack/credentials.h"

// What a trunk's settings mean on the wire, for REGISTER, OPTIONS and INVITE alike.

namespace kelvaron::sip {

/// `auth_username`, else `username`.
[[nodiscard]] const std::string& auth_username(const core::TrunkConfig& trunk);
[[nodiscard]] Credentials credentials(const core::TrunkConfig& trunk);

/// The host of the trunk's From and To URIs: the registrar without its port. IPv6 keeps its brackets.
[[nodiscard]] std::string uri_domain(const core::TrunkConfig& trunk);

[[nodiscard]] bool has_outbound_proxy(const core::TrunkConfig& trunk);

/// The registrar and the outbound proxy, without their ports.
[[nodiscard]] std::vector<std::string> allowlist_hosts(const core::TrunkConfig& trunk);

/// The registrar and the outbound proxy as written, with their ports: the hosts through which the trunk reaches a
/// number.
[[nodiscard]] std::vector<std::string> dial_hosts(const core::TrunkConfig& trunk);

/// Where the trunk's requests go: the outbound proxy, else the registrar; port 5060 unless one is written; IPv4
/// preferred. Takes at most 5 s.
Task<Result<net::SocketAddress>> resolve_signalling_target(core::TrunkConfig trunk);

}  // namespace kelvaron::sip
