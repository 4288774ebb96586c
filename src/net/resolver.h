#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "net/address.h"
#include "runtime/task.h"

namespace kelvaron::net {

inline constexpr Duration default_resolve_limit = 5s;

/// The addresses of a name or a literal, in the system's order of preference; never empty. A literal costs no wait.
Task<Result<std::vector<IpAddress>>> resolve(std::string host, Duration limit = default_resolve_limit);

}  // namespace kelvaron::net
