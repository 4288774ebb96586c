#pragma once

#include <mutex>
#include <utility>

namespace kelvaron::base {

/// A value shared between threads that can only be reached with its mutex held. Never wait while holding it.
template <class T>
class Guarded {
 public:
  template <class Value>
  class Access {
   public:
    Access(std::mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Value* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] Access<T> lock() { return {mutex_, value_}; }
  [[nodiscard]] Access<const T> lock() const { return {mutex_, value_}; }
  [[nodiscard]] T copy() const { return *lock(); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace kelvaron::base
