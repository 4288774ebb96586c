#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/address.h"
#include "net/http_message.h"
#include "net/tcp.h"
#include "runtime/cancellation.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace kelvaron::net {

struct BodyError {
  [[nodiscard]] std::string to_string() const { return too_large ? "length limit exceeded" : detail; }

  bool too_large = false;
  std::string detail;
};

/// A request whose head has arrived. The body is read only if the handler asks, so a refusal costs no memory.
struct ServerRequest {
  std::string method;
  std::string target;  ///< Path and query, as sent.
  IpAddress peer;      ///< The address that the connection comes from.
  HttpHeaders headers;
  std::optional<uint64_t> content_length;

  /// Reads the whole body, of at most so many bytes. Once, and only from the handler's own task.
  std::function<Task<Result<std::string, BodyError>>(size_t limit)> read_body;
};

/// A response body that is produced while it is sent. It is destroyed when the transfer ends in any way.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  [[nodiscard]] virtual std::optional<uint64_t> size() const = 0;
  /// The next piece; empty at the end.
  virtual Task<Result<std::string>> next() = 0;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::unique_ptr<BodyStream> stream;  ///< Sent in place of `body`.
};

/// Called on any loop, several at a time. For HEAD it answers as for GET, and the body is left out.
using HttpHandler = std::function<Task<ServerResponse>(ServerRequest)>;

/// A client gets this long to take each piece of a response.
inline constexpr Duration client_patience = 30s;

/// A request's head must be whole this long after its first byte, however slowly the rest comes. An API client sends
/// its head in one write; 5 s still covers that write's segments being lost twice to a bad link (TCP retries after 1
/// and then 2 s more), while a peer that trickles its heads frees each slot soon.
inline constexpr Duration head_patience = 5s;

/// What the clients together may hold, so that they can never take the descriptors that calls and records need.
struct ConnectionLimits {
  size_t max_open = 256;
  /// What one peer address may hold of `max_open`, so that one client, however many sockets it opens, never leaves
  /// the others without a slot.
  size_t max_per_peer = 64;
  /// A connection on which no request has begun, new or kept alive, is closed after this long.
  Duration idle = 5s;
  /// Told of each connection that was closed at once because `max_open` were open, or `max_per_peer` from its
  /// address. Called on the acceptor's loop.
  std::function<void()> refused;
  /// Told of each open connection that was closed to let a new one in when `max_open` were open. A new one makes room
  /// only while its address holds less than its fair share, `max_open` divided among the addresses that hold any
  /// slot, rounded down; it closes a connection of the address that holds the most, the one idle longest between
  /// requests, failing that the oldest of those whose request has not yet been read, the head coming in or nothing
  /// sent since it was accepted. Called on the acceptor's loop.
  std::function<void()> evicted;
};

/// Serves HTTP/1.1, each connection in a task of its own, until `stop` fires. When `max_open` connections are open, a
/// new one from an address under its fair share is let in by closing one that is not being answered (see
/// `ConnectionLimits::evicted`); it is refused when its address holds its share already, or when no connection that
/// may make room for it can be closed. A request whose body cannot be delimited for certain is answered 400, or 501 for
/// a transfer coding other than chunked, and nothing after it on its connection is read. When `stop` fires it accepts
/// no more, lets each connection finish the request that it is serving, and returns. Aborting it aborts the
/// connections.
Task<> serve_connections(TcpListener listener, HttpHandler handler, runtime::CancellationToken stop,
                         ConnectionLimits limits = {});

}  // namespace kelvaron::net
