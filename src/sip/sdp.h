#pragma once

#include <vector>

#include "core/codec.h"
#include "net/address.h"
#include "sip/error.h"

namespace kelvaron::sip {

/// Which way a party is willing to carry media (RFC 3264 §5.1).
enum class MediaDirection { SendRecv, SendOnly, RecvOnly, Inactive };

/// The first usable audio stream of a peer's offer or answer.
struct RemoteSdp {
  net::SocketAddress rtp;
  core::Codec codec = core::Codec::Pcmu;   ///< The G.711 law that the peer lists first.
  std::optional<uint8_t> telephone_event;  ///< The payload type of RFC 4733 events.
  MediaDirection direction = MediaDirection::SendRecv;
  /// The peer's other streams, as the m= lines that decline them: an answer keeps the offer's number and order.
  std::string declined_before;
  std::string declined_after;
};

/// True when the peer takes no media: it marks the stream sendonly or inactive (RFC 3264 §5.1).
[[nodiscard]] bool is_hold(const RemoteSdp& peer);

/// With `only`, a stream that lacks that law is not usable.
[[nodiscard]] SipResult<RemoteSdp> parse_remote_sdp(std::string_view text, std::optional<core::Codec> only = {});

/// `rtp` is the address to announce. Of repeated codecs the first counts.
[[nodiscard]] std::string build_sdp_offer(const net::SocketAddress& rtp, const std::vector<core::Codec>& codecs,
                                          std::optional<uint8_t> telephone_event);

/// Takes the offer's codec and telephone-event payload type, and the direction that matches the offer's.
[[nodiscard]] std::string build_sdp_answer(const net::SocketAddress& rtp, const RemoteSdp& offer);

/// Our side of an established call's offers and answers. The address and the codec never change; the direction follows
/// the peer's, and the version rises only when the text differs from the last one (RFC 3264 §8).
class SdpSession {
 public:
  /// `local` is what we sent at set-up. `negotiated` is the description that settled the codec: the answer.
  SdpSession(std::string local, const std::string& negotiated);

  /// What to send to a re-INVITE or UPDATE; without an offer, an offer of our own. Nothing when the offer is unusable,
  /// lacks the call's codec or moves the media to another address family.
  [[nodiscard]] std::optional<std::string> respond_to(std::string_view offer);

  /// Whether the last offer that was answered put the call on hold: by its direction, or the older way, by the address
  /// 0.0.0.0 (RFC 3264 §8.4). A first offer may give that address only because it knows no other yet.
  [[nodiscard]] bool peer_holds() const { return peer_holds_; }

 private:
  std::string local_;
  std::optional<RemoteSdp> agreed_;
  bool peer_holds_ = false;
};

}  // namespace kelvaron::sip
