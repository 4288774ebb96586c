#pragma once

#include <string>
#include <vector>

#include "base/file.h"

namespace kelvaron::test {

/// Consecutive loopback ports, the first of them even, for a program that must be told its ports in advance. They lie
/// outside the range from which the kernel picks, and no other PortBlock, in any process, has them while this lives.
class PortBlock {
 public:
  explicit PortBlock(size_t count);

  [[nodiscard]] uint16_t operator[](size_t index) const { return static_cast<uint16_t>(first_ + index); }

  /// As rtp_port_range takes it: "10000-10039".
  [[nodiscard]] std::string range() const;

 private:
  bool claim();

  size_t first_ = 0;
  size_t count_;
  std::vector<base::FileDescriptor> claims_;
};

}  // namespace kelvaron::test
