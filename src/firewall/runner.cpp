#include "firewall/runner.h"

#include <array>

#include "firewall/script_process.h"
#include "runtime/blocking.h"

namespace kelvaron::firewall {

Task<FirewallResult<>> SystemNftRunner::apply(std::string script, Duration timeout) const {
  auto outcome = co_await runtime::timeout(timeout, run_nft_script(std::move(script)));
  if (!outcome) co_return fail(FirewallError::timeout(timeout));
  co_return *std::move(outcome);
}

FirewallResult<> SystemNftRunner::ensure_available() const {
  if (platform_ != Platform::Linux) return fail(FirewallError::unsupported_platform(to_string(platform_)));
  TRY(locate_nft());
  return {};
}

FirewallResult<std::filesystem::path> locate_nft() {
  constexpr std::array locations{"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"};
  for (const char* path : locations) {
    if (std::error_code ignored; std::filesystem::exists(path, ignored)) return path;
  }
  return fail(FirewallError::nft_not_found(
      fmt::format("fixed nft executable not found in standard system locations ({})", fmt::join(locations, ", "))));
}

Task<FirewallResult<>> run_nft_script(std::string script) {
  CO_TRY_ASSIGN(auto program, co_await runtime::run_blocking(locate_nft));
  co_return co_await run_script_process(std::move(program), std::move(script));
}

}  // namespace kelvaron::firewall
