#pragma once

#include <filesystem>
#include <string>

#include "firewall/firewall_error.h"
#include "runtime/task.h"

namespace kelvaron::firewall {

enum class Platform { Linux, MacOS, Other };

constexpr std::string_view to_string(Platform platform) {
  if (platform == Platform::Linux) return "Linux";
  return platform == Platform::MacOS ? "MacOS" : "Other";
}

/// Applies scripts to the host's nftables.
class NftRunner {
 public:
  virtual ~NftRunner() = default;

  /// The run is given up when the time-out passes or the task is destroyed.
  virtual Task<FirewallResult<>> apply(std::string script, Duration timeout) const = 0;
  [[nodiscard]] virtual Platform platform() const = 0;
  [[nodiscard]] virtual FirewallResult<> ensure_available() const = 0;
};

/// Runs the `nft` tool, once for each script.
class SystemNftRunner : public NftRunner {
 public:
  explicit SystemNftRunner(Platform platform = Platform::Linux) : platform_(platform) {}

  Task<FirewallResult<>> apply(std::string script, Duration timeout) const override;
  [[nodiscard]] Platform platform() const override { return platform_; }
  [[nodiscard]] FirewallResult<> ensure_available() const override;

 private:
  Platform platform_;
};

/// Looks in the standard places only: the tool runs with the right to change the host's network, so PATH has no say.
[[nodiscard]] FirewallResult<std::filesystem::path> locate_nft();

Task<FirewallResult<>> run_nft_script(std::string script);

}  // namespace kelvaron::firewall
