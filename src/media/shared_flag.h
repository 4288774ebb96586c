#pragma once

#include <atomic>
#include <memory>

namespace kelvaron::media {

/// A yes or no that one side of a call sets and another reads at each tick. Copies share the value; any thread may use
/// it.
class SharedFlag {
 public:
  void set(bool value) const { value_->store(value, std::memory_order_relaxed); }
  [[nodiscard]] bool is_set() const { return value_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> value_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvaron::media
