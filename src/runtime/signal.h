#pragma once

#include <memory>

#include "base/result.h"
#include "runtime/flag.h"

namespace kelvaron::runtime {

/// Catches one process signal. While it lives, later signals of that number are swallowed too.
class SignalHandler {
 public:
  /// On a loop.
  static Result<SignalHandler> install(int number);

  /// Set by the first signal.
  [[nodiscard]] const Flag& received() const { return received_; }

 private:
  Flag received_;
  std::shared_ptr<void> registration_;
};

}  // namespace kelvaron::runtime
