#include "sip/sdp.h"

#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <array>

#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "sip/stack/osip.h"

namespace kelvaron::sip {
namespace {

using core::Codec;
using Description = osip::Owned<sdp_message_t, sdp_message_free>;

// oSIP's time grows with the square of the lines, and of the formats on a line.
constexpr size_t max_lines = 256;
constexpr ptrdiff_t max_blanks_in_line = 128;

constexpr std::array<std::string_view, 4> direction_names{"sendrecv", "sendonly", "recvonly", "inactive"};

struct Origin {
  uint64_t id;
  uint64_t version;
};

/// The pseudonym of RFC 3261 §20.43 by which our warnings name us.
constexpr std::string_view warn_agent = "kelvarond";

auto invalid(std::string detail) {
  return fail(SdpRefusal(SdpRefusal::Code::Miscellaneous, "unreadable session description", std::move(detail)));
}

/// oSIP gives up on much that peers send and we never read: blank lines, an empty s=, lines out of order. So it gets
/// only the lines that matter, in the order of RFC 4566 §5, and the missing frame around them.
SdpResult<std::string> canonical_form(std::string_view text) {
  struct Section {
    std::string head;
    std::string connection;
    std::string attributes;
  };
  const auto lines = base::split(base::trim(text), '\n');
  if (base::trim(lines.front()) != "v=0") return invalid("parse failed: not a session description");
  if (lines.size() > max_lines) return invalid("parse failed: too many lines");

  std::string origin = "o=- 0 0 IN IP4 0.0.0.0\r\n";
  std::vector<Section> sections(1);
  for (const std::string_view untrimmed : lines) {
    const std::string_view line = base::trim(untrimmed);
    if (line.size() < 3 || base::has_control_character(line)) continue;
    const auto blanks = std::ranges::count(line, ' ');
    if (blanks > max_blanks_in_line) return invalid("parse failed: line too long");
    const std::string ended = fmt::format("{}\r\n", line);
    if (line.starts_with("o=") && blanks == 5 && !line.contains("  ")) origin = ended;
    if (line.starts_with("m=")) sections.push_back({.head = ended});
    if (line.starts_with("c=")) sections.back().connection = ended;
    if (line.starts_with("a=") && !line.ends_with(':')) sections.back().attributes += ended;
  }
  sections.front().head = fmt::format("v=0\r\n{}s=-\r\n", origin);
  sections.front().connection += "t=0 0\r\n";

  std::string canonical;
  for (const Section& section : sections) canonical += section.head + section.connection + section.attributes;
  return canonical;
}

SdpResult<Description> parse_description(std::string_view text) {
  TRY_ASSIGN(const std::string canonical, canonical_form(base::to_valid_utf8(text)));
  auto description = osip::parse<sdp_message_init, sdp_message_parse, Description>(canonical);
  if (!description) return invalid("parse failed: malformed session description");
  return description;
}

std::optional<MediaDirection> direction_in(const osip_list_t& attributes) {
  for (const auto* attribute : osip::items<sdp_attribute_t>(attributes)) {
    const auto* const name = std::ranges::find(direction_names, osip::text(attribute->a_att_field));
    if (name != direction_names.end()) return static_cast<MediaDirection>(name - direction_names.begin());
  }
  return std::nullopt;
}

std::vector<std::string_view> formats_of(const sdp_media_t& media) {
  std::vector<std::string_view> formats;
  for (const char* format : osip::items<char>(media.m_payloads)) formats.push_back(osip::text(format));
  return formats;
}

std::optional<Codec> first_codec(const sdp_media_t& media, std::optional<Codec> only) {
  for (const std::string_view format : formats_of(media)) {
    const auto type = base::parse_integer<uint8_t>(format);
    const auto codec = type ? core::codec_of_payload_type(*type) : std::nullopt;
    if (codec && (!only || codec == only)) return codec;
  }
  return std::nullopt;
}

std::optional<uint8_t> telephone_event_type(const sdp_media_t& media) {
  for (const auto* attribute : osip::items<sdp_attribute_t>(media.a_attributes)) {
    const auto map = base::split_once(osip::text(attribute->a_att_value), ' ');
    if (osip::text(attribute->a_att_field) != "rtpmap" || !map) continue;
    if (!base::starts_with_ignore_case(base::trim(map->second), "telephone-event/8000")) continue;
    const auto type = base::parse_integer<uint8_t>(map->first);
    if (type && *type < 128 && !core::codec_of_payload_type(*type)) return type;
  }
  return std::nullopt;
}

/// The port of a stream of plain RTP audio that has not been declined.
std::optional<uint16_t> audio_port(const sdp_media_t& media) {
  if (osip::text(media.m_media) != "audio" || osip::text(media.m_proto) != "RTP/AVP") return std::nullopt;
  const auto port = base::parse_integer<uint16_t>(osip::text(media.m_port));
  return port == 0 ? std::nullopt : port;
}

/// Where RTP may go: a group or a whole network would hear the call.
SdpResult<net::IpAddress> unicast_address(const sdp_connection_t* connection,
                                          std::span<const net::IpAddress> broadcasts) {
  const auto ip = connection != nullptr ? net::IpAddress::parse(osip::text(connection->c_addr)) : std::nullopt;
  if (!ip) {
    return fail(SdpRefusal(SdpRefusal::Code::Miscellaneous, "no connection address", "no connection address"));
  }
  if (ip->is_multicast()) {
    return fail(SdpRefusal(SdpRefusal::Code::Multicast, "multicast media is not accepted",
                           fmt::format("multicast connection address {}", *ip)));
  }
  if (ip->is_broadcast() || std::ranges::find(broadcasts, ip->unmapped()) != broadcasts.end()) {
    return fail(SdpRefusal(SdpRefusal::Code::Miscellaneous, "broadcast media is not accepted",
                           fmt::format("broadcast connection address {}", *ip)));
  }
  return *ip;
}

SdpResult<RemoteSdp> read_stream(const sdp_message_t& session, const sdp_media_t& media, uint16_t port,
                                 std::span<const net::IpAddress> broadcasts, std::optional<Codec> only) {
  const auto own = osip::items<sdp_connection_t>(media.c_connections);
  TRY_ASSIGN(const net::IpAddress ip, unicast_address(own.empty() ? session.c_connection : own.front(), broadcasts));
  const auto codec = first_codec(media, only);
  if (!codec) {
    return fail(
        SdpRefusal(SdpRefusal::Code::MediaFormat,
                   only ? "the media format of the call is not offered" : "only PCMU and PCMA audio is accepted",
                   fmt::format("no G.711 codec offered: {}", fmt::join(formats_of(media), " "))));
  }
  const MediaDirection of_session = direction_in(session.a_attributes).value_or(MediaDirection::SendRecv);
  return RemoteSdp{.rtp = {ip, port},
                   .codec = *codec,
                   .telephone_event = telephone_event_type(media),
                   .direction = direction_in(media.a_attributes).value_or(of_session)};
}

std::string declining_lines(std::span<const sdp_media_t* const> streams) {
  std::string lines;
  for (const sdp_media_t* media : streams) {
    const auto formats = formats_of(*media);
    lines += fmt::format("m={} 0 {} {}\r\n", osip::text(media->m_media), osip::text(media->m_proto),
                         formats.empty() ? "0" : formats.front());
  }
  return lines;
}

SdpResult<RemoteSdp> choose_stream(const sdp_message_t& session, std::span<const net::IpAddress> broadcasts,
                                   std::optional<Codec> only) {
  const auto streams = osip::items<sdp_media_t>(session.m_medias);
  SdpResult<RemoteSdp> chosen =
      fail(SdpRefusal(SdpRefusal::Code::MediaType, "no RTP/AVP audio stream", "no media description"));
  for (size_t i = 0; i < streams.size() && !chosen; ++i) {
    const auto port = audio_port(*streams[i]);
    if (port) chosen = read_stream(session, *streams[i], *port, broadcasts, only);
    if (!chosen) continue;
    chosen->declined_before = declining_lines(std::span(streams).first(i));
    chosen->declined_after = declining_lines(std::span(streams).subspan(i + 1));
  }
  return chosen;
}

MediaDirection matching(MediaDirection offered) {
  if (offered == MediaDirection::SendOnly) return MediaDirection::RecvOnly;
  return offered == MediaDirection::RecvOnly ? MediaDirection::SendOnly : offered;
}

/// `peer` gives what the description must mirror: events, direction and the other streams.
std::string write(Origin origin, const net::SocketAddress& rtp, const std::vector<Codec>& codecs,
                  const RemoteSdp& peer) {
  std::string formats;
  std::string maps;
  for (const Codec codec : codecs) {
    formats += fmt::format(" {}", core::payload_type(codec));
    maps += fmt::format("a=rtpmap:{} {}/8000\r\n", core::payload_type(codec), codec);
  }
  if (peer.telephone_event) {
    formats += fmt::format(" {}", *peer.telephone_event);
    maps += fmt::format("a=rtpmap:{0} telephone-event/8000\r\na=fmtp:{0} 0-16\r\n", *peer.telephone_event);
  }
  const std::string address = fmt::format("IN {} {}", rtp.ip.is_v6() ? "IP6" : "IP4", rtp.ip);
  return fmt::format("v=0\r\no=- {} {} {}\r\ns=kelvaron\r\nc={}\r\nt=0 0\r\n", origin.id, origin.version, address,
                     address) +
         fmt::format("{}m=audio {} RTP/AVP{}\r\n{}a=ptime:20\r\na={}\r\n{}", peer.declined_before, rtp.port, formats,
                     maps, direction_names.at(std::to_underlying(matching(peer.direction))), peer.declined_after);
}

Origin new_origin() {
  return {base::random_integer<uint32_t>(), 1};
}

}  // namespace

bool is_hold(const RemoteSdp& peer) {
  return peer.direction == MediaDirection::SendOnly || peer.direction == MediaDirection::Inactive;
}

namespace {

/// Whether an offer or answer within a call holds it, the older way too (RFC 3264 §8.4).
bool holds(const RemoteSdp& peer) {
  return is_hold(peer) || peer.rtp.ip.is_unspecified();
}

}  // namespace

std::string SdpRefusal::warning_header() const {
  return fmt::format("{} {} \"{}\"", std::to_underlying(code_), warn_agent, warning_);
}

std::optional<SdpRefusal> family_refusal(const net::IpAddress& peer, const net::IpAddress& own) {
  if (peer.is_v6() == own.is_v6()) return std::nullopt;
  // The texts are fixed, so that the warning stays a constant.
  return SdpRefusal(SdpRefusal::Code::AddressFormat,
                    own.is_v6() ? "only IPv6 media is served" : "only IPv4 media is served",
                    fmt::format("the media address {} is not reachable from {}", peer, own));
}

SdpResult<RemoteSdp> parse_remote_sdp(std::string_view text, std::span<const net::IpAddress> broadcasts,
                                      std::optional<Codec> only) {
  TRY_ASSIGN(const Description description, parse_description(text));
  return choose_stream(*description, broadcasts, only);
}

std::string build_sdp_offer(const net::SocketAddress& rtp, const std::vector<Codec>& codecs,
                            std::optional<uint8_t> telephone_event) {
  std::vector<Codec> distinct;
  for (const Codec codec : codecs) {
    if (std::ranges::count(distinct, codec) == 0) distinct.push_back(codec);
  }
  return write(new_origin(), rtp, distinct, {.telephone_event = telephone_event});
}

std::string build_sdp_answer(const net::SocketAddress& rtp, const RemoteSdp& offer) {
  return write(new_origin(), rtp, {offer.codec}, offer);
}

SdpResult<std::string> SdpSession::respond_to(std::string_view offer, std::span<const net::IpAddress> broadcasts) {
  const auto description = parse_description(local_);
  const SdpResult<RemoteSdp> own =
      description ? choose_stream(**description, {}, std::nullopt) : fail(description.error());
  if (!agreed_ || !own) return invalid("the call has no description of its own to answer with");
  TRY_ASSIGN(const RemoteSdp peer, offer.empty() ? *agreed_ : parse_remote_sdp(offer, broadcasts, agreed_->codec));
  if (auto refusal = family_refusal(peer.rtp.ip, own->rtp.ip)) return fail(*std::move(refusal));
  agreed_ = peer;
  if (offer.empty()) {
    agreed_->direction = MediaDirection::SendRecv;  // What we offer; the answer says whether the hold goes on.
  } else {
    peer_holds_ = holds(peer);
  }

  Origin origin{base::parse_integer<uint64_t>(osip::text((*description)->o_sess_id)).value_or(0),
                base::parse_integer<uint64_t>(osip::text((*description)->o_sess_version)).value_or(0)};
  if (write(origin, own->rtp, {agreed_->codec}, *agreed_) != local_) {
    ++origin.version;
    local_ = write(origin, own->rtp, {agreed_->codec}, *agreed_);
  }
  return local_;
}

SdpResult<> SdpSession::take_answer(std::string_view answer, std::span<const net::IpAddress> broadcasts) {
  const SdpResult<RemoteSdp> own = parse_remote_sdp(local_, {});  // Ours, written to an address of ours.
  if (!agreed_ || !own) return invalid("the call has no description of its own");
  TRY_ASSIGN(const RemoteSdp peer, parse_remote_sdp(answer, broadcasts, agreed_->codec));
  if (auto refusal = family_refusal(peer.rtp.ip, own->rtp.ip)) return fail(*std::move(refusal));
  agreed_ = peer;
  peer_holds_ = holds(peer);
  return {};
}

}  // namespace kelvaron::sip
