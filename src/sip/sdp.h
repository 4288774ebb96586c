#pragma once

#include <span>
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

/// Why a peer's description cannot be used, and how a 488 tells the peer what was refused (RFC 3261 §20.43).
class SdpRefusal {
 public:
  /// Warning codes of RFC 3261 §20.43.
  enum class Code : uint16_t {
    AddressFormat = 301,  ///< Incompatible network address formats: the other address family.
    MediaType = 304,      ///< Media type not available: no stream of RTP audio.
    MediaFormat = 305,    ///< Incompatible media format: no G.711.
    Multicast = 330,      ///< Multicast not available.
    Miscellaneous = 399,
  };

  /// `warning` is ours alone, so that nothing of the peer's text goes back into a header. `detail` is for the log.
  SdpRefusal(Code code, std::string warning, std::string detail)
      : code_(code), warning_(std::move(warning)), detail_(std::move(detail)) {}

  [[nodiscard]] Code code() const { return code_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const { return "invalid SDP offer: " + detail_; }
  /// The value of the Warning header.
  [[nodiscard]] std::string warning_header() const;

 private:
  Code code_;
  std::string warning_;
  std::string detail_;
};

template <class T = void>
using SdpResult = Result<T, SdpRefusal>;

/// With `only`, a stream that lacks that law is not usable. A connection address to which no call's RTP may go
/// (multicast, broadcast, one of `broadcasts` included) is refused; the unspecified one, which old peers send to hold a
/// call, is not. `broadcasts` are those of this machine's networks, which the caller reads: this reads nothing else.
[[nodiscard]] SdpResult<RemoteSdp> parse_remote_sdp(std::string_view text, std::span<const net::IpAddress> broadcasts,
                                                    std::optional<core::Codec> only = {});

/// Why media of `peer`'s family cannot be sent from a socket of `own`'s, when it cannot.
[[nodiscard]] std::optional<SdpRefusal> family_refusal(const net::IpAddress& peer, const net::IpAddress& own);

/// `rtp` is the address to announce. Of repeated codecs the first counts.
[[nodiscard]] std::string build_sdp_offer(const net::SocketAddress& rtp, const std::vector<core::Codec>& codecs,
                                          std::optional<uint8_t> telephone_event);

/// Takes the offer's codec and telephone-event payload type, and the direction that matches the offer's.
[[nodiscard]] std::string build_sdp_answer(const net::SocketAddress& rtp, const RemoteSdp& offer);

/// Our side of an established call's offers and answers. The address and the codec never change; the direction follows
/// the peer's, and the version rises only when the text differs from the last one (RFC 3264 §8).
class SdpSession {
 public:
  /// `local` is what we sent at set-up. `negotiated` is the peer's description that settled the codec, its offer or its
  /// answer; without one, nothing can be answered.
  SdpSession(std::string local, std::optional<RemoteSdp> negotiated)
      : local_(std::move(local)), agreed_(std::move(negotiated)) {}

  /// What to send to a re-INVITE or UPDATE; without an offer, an offer of our own. Refused, leaving the session as it
  /// was, when the offer is unusable, lacks the call's codec or moves the media to another address family.
  /// Our own offer leaves the hold as it was until the peer's answer comes. `broadcasts` as for parse_remote_sdp.
  [[nodiscard]] SdpResult<std::string> respond_to(std::string_view offer, std::span<const net::IpAddress> broadcasts);

  /// Takes the peer's answer to the offer that `respond_to` made when it was given none. Refused, leaving the session
  /// as it was, when the answer is unusable, lacks the call's codec or moves the media to another address family.
  [[nodiscard]] SdpResult<> take_answer(std::string_view answer, std::span<const net::IpAddress> broadcasts);

  /// Whether the peer's last offer or answer put the call on hold: by its direction, or the older way, by the address
  /// 0.0.0.0 (RFC 3264 §8.4). A first offer may give that address only because it knows no other yet.
  [[nodiscard]] bool peer_holds() const { return peer_holds_; }

 private:
  std::string local_;
  std::optional<RemoteSdp> agreed_;
  bool peer_holds_ = false;
};

}  // namespace kelvaron::sip
