#pragma once

#include "media/port_pool.h"
#include "sip/allowlist.h"
#include "sip/counters.h"
#include "sip/dialog_layer.h"
#include "sip/endpoint_registry.h"
#include "sip/engine_config.h"
#include "sip/nat.h"

namespace kelvaron::sip {

class EventBus;
struct StartedEngine;

/// The running SIP endpoint: the socket and its stack, the trunks, and the guard on the port. Copies share it, and all
/// of it is usable from any thread. It stops at shutdown, or abruptly when the last copy goes.
class SipEngine {
 public:
  /// The stack lives on the caller's loop. The result is declared in sip/started_engine.h.
  static Task<SipResult<StartedEngine>> start(SipEngineConfig config);

  /// Un-registers the trunks, within half the budget, then ends what dialogs are left and closes the socket.
  Task<> shutdown(Duration budget) const;

  [[nodiscard]] const SipEngineConfig& config() const;
  /// With the port that was really bound.
  [[nodiscard]] net::SocketAddress local_address() const;

  [[nodiscard]] const DialogLayer& dialogs() const;
  [[nodiscard]] EndpointRegistry& endpoints() const;
  [[nodiscard]] Allowlist& allowlist() const;
  [[nodiscard]] const NatState& nat() const;
  [[nodiscard]] SipCounters& counters() const;
  [[nodiscard]] EventBus& events() const;

  /// The RTP port pairs that the SDP of our calls can offer.
  [[nodiscard]] const media::RtpPortPool& rtp_ports() const;
  [[nodiscard]] size_t rtp_ports_available() const { return rtp_ports().free_count(); }  ///< Pairs.

  /// The address to write into the SDP for the bound socket of a leased RTP port: the public address, else what a STUN
  /// probe from that socket finds, else the IP of NatState::announced_addr toward the signalling `peer`. The socket
  /// must outlive the wait, and is received on only by the caller's loop.
  Task<net::SocketAddress> announced_rtp_addr(net::UdpSocket* rtp_socket, net::IpAddress peer) const;

  // The registry's operations. A replacement or removal runs to its end even if the caller stops waiting.
  Task<SipResult<>> replace_endpoint(core::TrunkConfig trunk, uint64_t keepalive_secs, bool active) const;
  Task<SipResult<>> remove_endpoint(std::string name) const;
  void set_endpoint_active(const std::string& name, bool active) const { endpoints().set_active(name, active); }
  [[nodiscard]] bool is_endpoint_active(const std::string& name) const { return endpoints().is_active(name); }
  [[nodiscard]] bool has_endpoint(const std::string& name) const { return endpoints().contains(name); }
  [[nodiscard]] auto endpoint_status(const std::string& name) const { return endpoints().status(name); }
  [[nodiscard]] auto endpoint_statuses() const { return endpoints().statuses(); }
  [[nodiscard]] auto registration_states() const { return endpoints().registration_states(); }

 private:
  struct State;

  explicit SipEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace kelvaron::sip
