#include "net/http_server.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"
#include "base/text.h"
#include "net/connection_ledger.h"
#include "net/peer_shares.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace kelvaron::net {
namespace {

namespace http = boost::beast::http;
using runtime::CancellationToken;

constexpr std::string_view log_target = "kelvaron_httpd::server";
constexpr uint32_t max_head_bytes = 32768;
constexpr Duration linger_limit = 2s;
constexpr Duration accept_retry_delay = 100ms;
constexpr Duration refusal_warning_period = 60s;
/// How long a new connection waits for the one chosen to make room for it to hear so. That one is only woken on its
/// own loop; if the loops are so busy that it takes longer, it is spared, and the new one is refused as when nothing
/// could be closed.
constexpr Duration reclaim_patience = 1s;

/// One client connection. Beast only parses; the reads and writes are ours, so that any of them can be abandoned.
class Connection {
 public:
  Connection(base::FileDescriptor socket, IpAddress peer, CancellationToken stop, Duration idle,
             const ConnectionLedger::Entry& entry)
      : stream_(std::move(socket)), peer_(peer), stop_(std::move(stop)), idle_(idle), entry_(entry) {}

  Task<> serve(HttpHandler handler) {
    do {
      parser_.emplace();
      parser_->header_limit(max_head_bytes);
      parser_->body_limit(std::numeric_limits<uint64_t>::max());
      if (!co_await request_begins() || !entry_.enter(ConnectionLedger::Phase::Head)) co_return;
      const auto head = co_await runtime::select_in_order(read_head(), stop_.cancelled(),
                                                          runtime::sleep_for(head_patience), entry_.closing());
      if (head.index() != 0 || std::get<0>(head) == Head::Gone) co_return;
      if (!entry_.enter(ConnectionLedger::Phase::Answering)) co_return;

      const Head outcome = std::get<0>(head);
      ServerResponse response{.status = refusal_status(outcome)};
      if (outcome == Head::Read) response = co_await handler(take_request());
      // A refused request may have left its body unread, or unframed: nothing after it is taken for another.
      whole_ = outcome == Head::Read && parser_->is_done();
      keep_alive_ = whole_ && parser_->keep_alive() && parser_->get().version() == 11 && !stop_.is_cancelled() &&
                    (!response.stream || response.stream->size());
      if (!co_await respond(std::move(response))) co_return;
    } while (keep_alive_ && entry_.enter(ConnectionLedger::Phase::Idle));

    stream_.shutdown_write();
    if (!whole_) co_await runtime::timeout(linger_limit, discard_input());
  }

 private:
  /// What became of a request head. Only a head that was read, and whose body can be delimited as this server reads
  /// bodies, is handed on.
  enum class Head {
    Read,
    Malformed,      ///< Not HTTP, or its body cannot be delimited for certain.
    TooLarge,       ///< More than `max_head_bytes`.
    UnknownCoding,  ///< A transfer coding other than chunked.
    Gone,
  };

  static int refusal_status(Head head) {
    switch (head) {
      case Head::TooLarge:
        return 431;
      case Head::UnknownCoding:
        return 501;
      default:
        return 400;
    }
  }

  /// False when the client has closed, or sent nothing for the idle time, or the server stops first, or the
  /// connection has been chosen to close to make room.
  Task<bool> request_begins() {
    if (!input_.empty()) co_return true;
    const auto read = co_await runtime::select_in_order(stream_.read_some(&input_), stop_.cancelled(),
                                                        runtime::sleep_for(idle_), entry_.closing());
    co_return read.index() == 0 && std::get<0>(read).value_or(0) > 0;
  }

  /// Gives the parser what has arrived, and reads more when it can do nothing with that.
  Task<boost::system::error_code> parse_some() {
    boost::system::error_code error = http::error::need_more;
    if (!input_.empty()) input_.erase(0, parser_->put(boost::asio::buffer(input_), error));
    if (error != http::error::need_more) co_return error;
    if (input_.size() > max_head_bytes) co_return http::error::header_limit;  // Also a chunk's endless size line.
    const auto count = co_await stream_.read_some(&input_);
    co_return count.value_or(0) > 0 ? boost::system::error_code() : http::error::partial_message;
  }

  Task<Head> read_head() {
    while (!parser_->is_header_done()) {
      const auto error = co_await parse_some();
      if (error == http::error::partial_message) co_return Head::Gone;
      if (error) co_return error == http::error::header_limit ? Head::TooLarge : Head::Malformed;
    }
    co_return framing();
  }

  /// Whether the body can be delimited as the client meant it, beyond what the parser checks. The parser takes a
  /// Transfer-Encoding that does not end in chunked for no body at all, and lets Content-Length delimit a message
  /// that also names a coding; either way, what a proxy in front passed on as the body would be read here as the next
  /// request. So a request that names a coding is served only as chunked alone (RFC 9112, 6.1 and 6.3).
  [[nodiscard]] Head framing() const {
    const auto& message = parser_->get();
    const auto [first, last] = message.equal_range(http::field::transfer_encoding);
    if (first == last) return Head::Read;
    std::vector<std::string_view> codings;
    for (auto field = first; field != last; ++field) {
      for (const std::string_view coding : base::split({field->value().data(), field->value().size()}, ',')) {
        if (!base::trim(coding).empty()) codings.push_back(base::trim(coding));
      }
    }
    const auto chunked = [](std::string_view coding) { return base::equals_ignore_case(coding, "chunked"); };
    const auto first_chunked = std::ranges::find_if(codings, chunked);
    if (codings.empty() || message.count(http::field::content_length) > 0 ||
        (first_chunked != codings.end() && first_chunked + 1 != codings.end())) {
      return Head::Malformed;
    }
    if (!std::ranges::all_of(codings, chunked)) return Head::UnknownCoding;
    return parser_->chunked() ? Head::Read : Head::Malformed;
  }

  ServerRequest take_request() {
    const auto& message = parser_->get();
    ServerRequest request{.method = std::string(message.method_string()),
                          .target = std::string(message.target()),
                          .peer = peer_,
                          .read_body = [this](size_t limit) { return read_body(limit); }};
    for (const auto& field : message)
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    if (const auto length = parser_->content_length()) request.content_length = *length;
    return request;
  }

  Task<Result<std::string, BodyError>> read_body(size_t limit) {
    if (parser_->content_length().value_or(0) > limit) co_return fail(BodyError{.too_large = true});
    parser_->body_limit(limit);
    if (!parser_->is_done() && base::equals_ignore_case(parser_->get()[http::field::expect], "100-continue")) {
      co_await write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (!parser_->is_done()) {
      if (const auto error = co_await parse_some()) {
        co_return fail(BodyError{.too_large = error == http::error::body_limit, .detail = error.message()});
      }
    }
    co_return std::move(parser_->get().body());
  }

  [[nodiscard]] std::string head_text(const ServerResponse& response) const {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nDate: {:%a, %d %b %Y %T} GMT\r\n", response.status,
                                   std::string_view(http::obsolete_reason(http::int_to_status(response.status))),
                                   fmt::gmtime(std::time(nullptr)));
    for (const auto& [name, value] : response.headers) text += fmt::format("{}: {}\r\n", name, value);
    const std::optional<uint64_t> length = response.stream ? response.stream->size() : response.body.size();
    if (length && response.status != 204) text += fmt::format("Content-Length: {}\r\n", *length);
    return text + (keep_alive_ ? "\r\n" : "Connection: close\r\n\r\n");
  }

  /// False when the connection is of no further use.
  Task<bool> respond(ServerResponse response) {
    const bool head_only = parser_->get().method() == http::verb::head;
    if (!co_await write(head_text(response) + (head_only ? "" : response.body))) co_return false;
    if (head_only || !response.stream) co_return true;

    // Never more than was announced, even if the source has grown meanwhile.
    for (uint64_t left = response.stream->size().value_or(std::numeric_limits<uint64_t>::max()); left > 0;) {
      auto piece = co_await response.stream->next();
      if (!piece || piece->empty()) co_return false;
      piece->resize(std::min<uint64_t>(piece->size(), left));
      left -= piece->size();
      if (!co_await write(std::move(*piece))) co_return false;
    }
    co_return true;
  }

  Task<bool> write(std::string bytes) {
    const Instant deadline = runtime::deadline_after(client_patience);
    for (std::string_view left = bytes; !left.empty();) {
      const auto written = co_await runtime::timeout_at(deadline, stream_.write_some(left));
      if (!written || !*written) co_return false;
      left.remove_prefix(**written);
    }
    co_return true;
  }

  /// Closing with input unread would reset the connection, and the client would lose the refusal it was just sent.
  Task<> discard_input() {
    while ((co_await stream_.read_some(&input_)).value_or(0) > 0) input_.clear();
  }

  TcpStream stream_;
  IpAddress peer_;
  CancellationToken stop_;
  Duration idle_;
  const ConnectionLedger::Entry& entry_;
  std::string input_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool whole_ = false;  ///< The last request was read to its end, and handed on.
  bool keep_alive_ = false;
};

/// What a connection holds while it is served: its slot of the whole, its part of its address's share and its line
/// in the ledger.
struct Slot {
  runtime::Semaphore::Permit open;
  PeerShares::Share share;
  ConnectionLedger::Entry entry;
};

Task<> serve_connection(base::FileDescriptor socket, IpAddress peer, HttpHandler handler, CancellationToken stop,
                        Duration idle, Slot slot) {
  const Slot held = std::move(slot);  // Given back as the body ends, however it ends.
  Connection connection(std::move(socket), peer, std::move(stop), idle, held.entry);
  co_await connection.serve(std::move(handler));
}

/// Lets a warning of connections closed unserved be written at most once a minute, with how many there were.
class RefusalWarning {
 public:
  /// Counts one; the count to report when a warning is due.
  std::optional<uint64_t> note() {
    ++refused_;
    if (next_ && runtime::now() < *next_) return std::nullopt;
    next_ = runtime::deadline_after(refusal_warning_period);
    return std::exchange(refused_, 0);
  }

 private:
  std::optional<Instant> next_;
  uint64_t refused_ = 0;
};

/// A slot for a new connection when every one is taken, and whether an open connection was closed to free it.
struct Room {
  std::optional<runtime::Semaphore::Permit> permit;
  bool made = false;
};

/// Several clients together hold every slot: a connection of the address that holds the most makes room, so that a
/// probe of /health or an operator from another address still gets in. A client whose connection is closed opens
/// another, as after an idle time-out; it holds less than its share then only if another holds more, and only then
/// does it make room in turn.
Task<Room> make_room(runtime::Semaphore open, ConnectionLedger ledger, IpAddress newcomer) {
  const auto chosen = ledger.close_one(newcomer);
  if (!chosen) co_return Room{};
  auto permit = co_await runtime::timeout(reclaim_patience, open.acquire());
  // The chosen one is told on its own loop. If it has not heard by now, it is spared, and the new one is refused
  // unless another slot has come free meanwhile: no connection is closed for nobody. Once it has heard, it is
  // leaving with no further wait, and its slot is on its way.
  if (ledger.withdraw(*chosen)) co_return Room{.permit = std::move(permit)};
  if (!permit) permit = co_await open.acquire();
  co_return Room{.permit = std::move(permit), .made = true};
}

Task<> accept_connections(TcpListener listener, HttpHandler handler, CancellationToken stop, ConnectionLimits limits,
                          runtime::TaskGroup* connections) {
  const runtime::Semaphore open(limits.max_open);
  const PeerShares shares(limits.max_per_peer);
  const ConnectionLedger ledger(limits.max_open);
  RefusalWarning full;
  RefusalWarning greedy;
  RefusalWarning reclaimed;
  for (bool failing = false;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      if (!std::exchange(failing, true)) {
        LOG_WARN(log_target, "cannot accept HTTP connections; retrying", {"error", accepted.error()});
      }
      // Out of descriptors, most likely, and the client waits in the backlog until one is free.
      co_await runtime::sleep_for(accept_retry_delay);
      continue;
    }
    failing = false;
    // A refused socket is closed as it goes, unread: a client that holds many idle ones is told at once.
    auto share = shares.try_take(accepted->peer.ip);
    auto permit = share ? open.try_acquire() : std::nullopt;
    if (share && !permit) {
      Room room = co_await make_room(open, ledger, accepted->peer.ip);
      permit = std::move(room.permit);
      if (room.made) {
        if (limits.evicted) limits.evicted();
        if (const auto closed = reclaimed.note()) {
          LOG_WARN(log_target, "HTTP connection limit reached; closing the idlest connection to let a new one in",
                   {"limit", limits.max_open}, {"closed", *closed});
        }
      }
    }
    if (permit) {
      connections->add(runtime::spawn_on_next_loop(
          serve_connection(std::move(accepted->socket), accepted->peer.ip, handler, stop, limits.idle,
                           {std::move(*permit), std::move(*share), ledger.open(accepted->peer.ip)})));
    } else if (limits.refused) {
      limits.refused();
    }
    if (!share) {
      if (const auto refused = greedy.note()) {
        LOG_WARN(log_target, "HTTP connection limit reached for one address; closing its new connections",
                 {"address", accepted->peer.ip}, {"limit", limits.max_per_peer}, {"refused", *refused});
      }
    } else if (!permit) {
      if (const auto refused = full.note()) {
        LOG_WARN(log_target, "HTTP connection limit reached; closing new connections", {"limit", limits.max_open},
                 {"refused", *refused});
      }
    }
    co_await runtime::sleep_for(Duration::zero());
  }
}

}  // namespace

Task<> serve_connections(TcpListener listener, HttpHandler handler, CancellationToken stop, ConnectionLimits limits) {
  runtime::TaskGroup connections;
  co_await runtime::select_in_order(stop.cancelled(), accept_connections(std::move(listener), std::move(handler), stop,
                                                                         std::move(limits), &connections));
  co_await connections.join_all();
}

}  // namespace kelvaron::net
