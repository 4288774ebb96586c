#pragma once

#include <memory>
#include <span>

#include "base/result.h"
#include "net/address.h"
#include "runtime/source.h"

namespace kelvaron::net {

struct Datagram {
  std::span<const uint8_t> bytes;  ///< Valid until the socket is next asked to receive.
  SocketAddress from;
};

/// A UDP socket, closed at once when destroyed. It can be bound on any thread, and belongs to the loop on which it
/// first receives. One task at a time receives; any thread may send.
class UdpSocket {
  struct State;

 public:
  /// Enough for RTP and STUN.
  static constexpr size_t default_max_datagram = 2048;

  class [[nodiscard]] Receive {
   public:
    std::optional<Result<Datagram>> poll();

   private:
    friend UdpSocket;
    explicit Receive(State& state) : state_(state) {}

    State& state_;
    runtime::Subscription subscription_;
  };

  /// A longer datagram is cut to `max_datagram`. A socket on "::" also serves IPv4 peers.
  static Result<UdpSocket> bind(const SocketAddress& address, size_t max_datagram = default_max_datagram);
  /// The same, failing with the errno value, for a caller that tells a taken port from other failures.
  static Result<UdpSocket, int> bind_or_errno(const SocketAddress& address, size_t max_datagram = default_max_datagram);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~UdpSocket();

  [[nodiscard]] SocketAddress local_address() const;
  [[nodiscard]] int native_handle() const;

  /// Drops the datagrams that wait unread in the system, and says how many. One that an earlier receive, given up
  /// while it was pending, has already taken is kept for the next receive. On the loop that the socket belongs to.
  size_t discard_queued();

  /// Never waits: a full send buffer is an error, as a full link would have lost the datagram anyway.
  Result<> send_to(std::span<const uint8_t> bytes, const SocketAddress& to) const;

  /// Source: the next Result<Datagram>. The socket must outlive the wait.
  Receive receive() { return Receive(*state_); }

 private:
  explicit UdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace kelvaron::net
