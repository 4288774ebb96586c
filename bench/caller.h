#pragma once

#include <map>
#include <vector>

#include "net/udp_socket.h"
#include "support/sip_text.h"
#include "traffic.h"

namespace kelvaron::bench {

/// A trunk that places many calls over one socket. It works only inside `serve`, on the thread that calls it.
class Caller {
 public:
  enum class State { Calling, Answered, HangingUp, Ended, Failed };

  struct Call {
    State state = State::Calling;
    std::string to;
    net::SocketAddress rtp;  ///< The daemon's, once answered.
  };

  Caller();

  [[nodiscard]] net::SocketAddress address() const { return socket_.local_address(); }
  /// In the order of dialling. A call's index is its Call-ID.
  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }

  void dial(const net::SocketAddress& daemon, const net::SocketAddress& phone);
  /// A call that is not up by now has failed.
  void hang_up(size_t index);

  void serve_until(Instant end);
  /// Serves until each request has its final response or has timed out.
  void settle();

 private:
  struct Request {
    std::string text;
    Instant resend_at;
    int sent = 0;
  };

  [[nodiscard]] std::string request(size_t index, std::string_view method, std::string_view body = "") const;
  void send(std::string_view text) const;
  void serve(Duration longest_wait);
  void send_due_requests();
  void receive(const test::SipText& message);

  net::UdpSocket socket_;
  net::SocketAddress daemon_;
  std::vector<Call> calls_;
  std::map<size_t, Request> unanswered_;
};

}  // namespace kelvaron::bench
