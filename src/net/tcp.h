#pragma once

#include <memory>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "net/address.h"
#include "runtime/task.h"

namespace kelvaron::net {

/// A non-blocking socket whose readiness a task can await. It belongs to the loop on which it is made.
class WatchedSocket {
 public:
  enum class Direction { Read, Write };

  explicit WatchedSocket(base::FileDescriptor socket);
  WatchedSocket(WatchedSocket&&) noexcept;
  ~WatchedSocket();

  [[nodiscard]] int get() const;
  Task<> ready(Direction direction);

 private:
  struct Descriptor;
  std::unique_ptr<Descriptor> descriptor_;
};

/// A connection that a listener has taken, and who opened it.
struct AcceptedSocket {
  base::FileDescriptor socket;  ///< Non-blocking, and may be handed to any loop.
  SocketAddress peer;           ///< An IPv4-mapped address comes back as IPv4.
};

class TcpListener {
 public:
  /// On a loop.
  static Result<TcpListener> bind(const SocketAddress& address);

  [[nodiscard]] SocketAddress local_address() const { return local_; }

  Task<Result<AcceptedSocket>> accept();

 private:
  TcpListener(base::FileDescriptor socket, SocketAddress local) : socket_(std::move(socket)), local_(local) {}

  WatchedSocket socket_;
  SocketAddress local_;
};

class TcpStream {
 public:
  explicit TcpStream(base::FileDescriptor socket) : socket_(std::move(socket)) {}

  /// Appends what has arrived and returns its size: 0 at the end of the stream.
  Task<Result<size_t>> read_some(std::string* buffer);
  /// Returns how much was taken.
  Task<Result<size_t>> write_some(std::string_view bytes);
  void shutdown_write();

 private:
  WatchedSocket socket_;
};

}  // namespace kelvaron::net
