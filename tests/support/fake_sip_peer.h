#pragma once

#include <map>
#include <unordered_set>

#include "core/config.h"
#include "support/sip_text.h"
#include "support/udp_listener.h"

namespace kelvaron::test {

class FakeCall;

struct FakeInvite {
  std::string did = "1000";
  std::string caller = "2000";
  std::string call_id;  ///< Empty: a new one.
  std::string sdp = sdp_text();
  SipLines lines;
};

/// A trunk on loopback that does as the test says: registrar, caller and callee. By itself it only answers REGISTER
/// and OPTIONS with 200, and it never repeats a message. Any thread may use it.
///
///   FakeCall inbound = trunk.call(engine_address, {.did = "1000"});    FakeCall outbound = trunk.expect_call();
///   const SipText answer = inbound.final_response();                   outbound.respond(180);
///   inbound.hang_up();                                                 outbound.answer(sdp_text(phone.address()));
///                                                                      outbound.expect_bye();
///
/// Each `expect` waits for the oldest fitting message that none has returned yet, and fails the test if none comes.
/// Repeats of a message are counted, but not returned again.
class FakeSipPeer {
 public:
  using Match = std::function<bool(const SipText&)>;

  static constexpr std::string_view username = "alice";
  static constexpr std::string_view password = "secret";

  explicit FakeSipPeer(const net::SocketAddress& local = {net::IpAddress::loopback(), 0});

  [[nodiscard]] net::SocketAddress address() const { return listener_.address(); }

  /// The settings of a trunk that leads here, and the same as a [[trunk]] entry.
  [[nodiscard]] core::TrunkConfig trunk(std::string name = "carrier", bool registers = true) const;
  [[nodiscard]] std::string trunk_toml(std::string_view name = "carrier", bool registers = true) const;

  /// From now on requests of that method get `status` unasked; with nothing, they are left to the test.
  void auto_respond(const std::string& method, std::optional<int> status);

  void send(std::string_view datagram, const net::SocketAddress& to) const { listener_.send(datagram, to); }
  void respond(const SipText& request, int status, const SipLines& lines = {}, std::string_view body = "") const;

  /// Sends an INVITE.
  [[nodiscard]] FakeCall call(const net::SocketAddress& to, FakeInvite invite = {});
  /// Waits for an INVITE that starts a call; one that is sent again with credentials counts as another.
  [[nodiscard]] FakeCall expect_call();
  /// Sends a request outside any dialog, and waits for its final response.
  SipText request(const net::SocketAddress& to, std::string_view method, const SipLines& lines = {});

  SipText expect(std::string_view method);
  SipText expect(std::string_view description, const Match& match);

  /// What has arrived, repeats included, and with it all that was sent over loopback before this call.
  [[nodiscard]] size_t count(std::string_view method) const;
  [[nodiscard]] size_t count(const Match& match) const;

 private:
  void receive(std::string_view datagram, const net::SocketAddress& from);

  std::map<std::string, std::optional<int>> automatic_{{"REGISTER", 200}, {"OPTIONS", 200}};
  std::vector<SipText> received_;
  std::unordered_set<std::string> distinct_;
  std::vector<size_t> unclaimed_;  // Positions in received_.
  UdpListener listener_;
};

/// The fake peer's side of one call, in either direction. The peer must outlive it.
class FakeCall {
 public:
  /// The INVITE, whoever sent it.
  [[nodiscard]] const SipText& invite() const { return invite_; }
  [[nodiscard]] const std::string& call_id() const { return invite_.call_id; }

  // As the caller.
  /// Waits for that response to the INVITE, and does not acknowledge it.
  SipText expect(int status);
  /// Waits for the final response to the INVITE, and acknowledges it.
  SipText final_response() { return final_response_to(invite_); }
  /// An ACK to a 2xx carries `sdp`: the answer to an offer that the 2xx made. `lines` take the place of its own of the
  /// same names: the INVITE's Via, say, as a peer of RFC 2543 sends it.
  void ack(const SipText& response, std::string_view sdp = "", const SipLines& lines = {});
  /// Returns the response to the CANCEL itself.
  SipText cancel();

  // As the callee.
  /// Responds to the INVITE, with a Contact unless `lines` has one. Another tag plays another fork.
  void respond(int status, SipLines lines = {}, std::string_view body = "", std::string_view tag = "peer");
  /// Sends 200 and returns the ACK.
  SipText answer(std::string_view sdp = sdp_text(), SipLines lines = {});

  // In both directions.
  /// The next request inside the dialog, not sent: to be sent late, twice or out of order.
  [[nodiscard]] SipText make(std::string_view method, const SipLines& lines = {}, std::string_view body = "");
  void send(const SipText& message) const { peer_->send(message.text, remote_); }
  SipText final_response_to(const SipText& request, std::string_view ack_sdp = "");
  /// Sends a request inside the dialog and returns its final response, acknowledged if need be.
  SipText request(std::string_view method, const SipLines& lines = {}, std::string_view body = "");
  SipText hang_up() { return request("BYE"); }

  /// Waits for a request of this call; the second form also responds to it.
  SipText expect(std::string_view method);
  SipText expect(std::string_view method, int status);
  SipText expect_bye() { return expect("BYE", 200); }

  /// The requests, or the responses to INVITEs, of this call that have arrived, repeats included.
  [[nodiscard]] size_t count(std::string_view method) const;
  [[nodiscard]] size_t count(int status) const;

 private:
  friend FakeSipPeer;

  FakeCall(FakeSipPeer& peer, const net::SocketAddress& remote) : peer_(&peer), remote_(remote) {}

  [[nodiscard]] SipText compose(std::string_view method, uint32_t cseq, const SipLines& lines,
                                std::string_view body) const;
  [[nodiscard]] SipText companion(std::string_view method, const SipText& invite, std::string_view to) const;
  [[nodiscard]] std::string contact() const;
  void learn_dialog(const SipText& response);

  FakeSipPeer* peer_;
  net::SocketAddress remote_;
  SipText invite_;
  std::string call_id_;
  std::string from_;
  std::string to_;
  std::string target_;
  uint32_t cseq_ = 0;
};

}  // namespace kelvaron::test
