#pragma once

#include "runtime/channel.h"

namespace kelvaron::runtime {

/// The sending end of a reply. Dropping it unused gives the receiver an empty optional.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  /// Still unused.
  explicit operator bool() const { return static_cast<bool>(sender_); }

  /// Never waits. False when nobody is listening any more, or when a value was sent before.
  bool send(T value) { return std::exchange(sender_, {}).try_send(std::move(value)) == SendStatus::Sent; }

  [[nodiscard]] bool is_closed() const { return sender_.is_closed(); }
  auto closed() const { return sender_.closed(); }

 private:
  Sender<T> sender_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto [sender, receiver] = channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace kelvaron::runtime
