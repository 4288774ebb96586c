#pragma once

#include <cstdint>

namespace kelvaron::media {

/// Keeps a condition that can recur with every packet from flooding the log.
class RepeatedWarning {
 public:
  /// Counts an occurrence. True for the first and for every hundredth.
  [[nodiscard]] bool occurred() {
    ++count_;
    return count_ == 1 || count_ % 100 == 0;
  }

  [[nodiscard]] uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

}  // namespace kelvaron::media
