#include <gmock/gmock.h>

#include "media/g711.h"
#include "media/rtp_receiver.h"
#include "support/log_capture.h"

namespace kelvaron::media {
namespace {

using Bytes = std::vector<uint8_t>;
using core::LatchPolicy;

constexpr uint8_t key_type = 101;

Bytes datagram(RtpHeader header, const Bytes& payload = Bytes(frame_samples, 0xff)) {
  Bytes bytes(RtpHeader::size);
  header.write(std::span(bytes).first<RtpHeader::size>());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

net::SocketAddress address(std::string_view text) {
  return net::SocketAddress::parse(text).value();
}

TEST(RtpPacket, ReadsAndWritesTheHeaderInNetworkOrder) {
  const Bytes bytes{0x80, 0x88, 0x12, 0x34, 1, 2, 3, 4, 0xfa, 0xfb, 0xfc, 0xfd};
  const RtpHeader header{true, 8, 0x1234, 0x01020304, 0xfafbfcfd};
  EXPECT_EQ(RtpPacket::parse(bytes).value().header, header);
  EXPECT_EQ(datagram(header, {}), bytes);
}

TEST(RtpPacket, FindsThePayloadOnlyWhenEveryLengthFits) {
  const std::tuple<const char*, uint8_t, Bytes, std::optional<Bytes>> cases[] = {
      {"source, extension and padding", 0xb1, {9, 9, 9, 9, 0, 0, 0, 1, 9, 9, 9, 9, 1, 2, 0, 2}, Bytes{1, 2}},
      {"padding alone", 0xa0, {0, 2}, Bytes{}},
      {"version 1", 0x40, {1}, std::nullopt},
      {"missing source", 0x82, {9, 9, 9, 9, 9, 9, 9}, std::nullopt},
      {"cut extension header", 0x90, {0, 0, 0}, std::nullopt},
      {"long extension", 0x90, {0, 0, 0xff, 0xff, 1}, std::nullopt},
      {"long padding", 0xa0, {0, 3}, std::nullopt},
      {"zero padding", 0xa0, {1, 0}, std::nullopt},
  };
  for (const auto& [name, flags, rest, payload] : cases) {
    Bytes bytes = datagram({}, rest);
    bytes[0] = flags;
    const auto packet = RtpPacket::parse(bytes);
    ASSERT_EQ(packet.has_value(), payload.has_value()) << name;
    if (packet) EXPECT_THAT(packet->payload, testing::ElementsAreArray(*payload)) << name;
  }
  EXPECT_FALSE(RtpPacket::parse(Bytes(11, 0x80)));
  EXPECT_FALSE(RtpPacket::parse(datagram({.marker = true, .payload_type = 72}))) << "an RTCP sender report";
}

TEST(RtpReceiver, GivesAFrameATickInEitherLawWhateverThePacketTime) {
  RtpReceiver receiver({});
  EXPECT_FALSE(receiver.take_frame()) << "before the first packet";
  AudioFrame sent(JitterBuffer::depth / sample_period, 0);
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  for (const size_t size : {80, 240, 0, 1, 479}) {
    const auto codec = ++sequence % 2 == 0 ? core::Codec::Pcmu : core::Codec::Pcma;
    const auto code = static_cast<uint8_t>(sequence);
    const RtpHeader header{.payload_type = payload_type(codec), .sequence = sequence, .timestamp = timestamp};
    receiver.receive(datagram(header, Bytes(size, code)), {});
    sent.insert(sent.end(), size, G711::of(codec).decode(code));
    timestamp += static_cast<uint32_t>(size);
  }
  AudioFrame heard;
  while (heard.size() < sent.size()) {
    const auto frame = receiver.take_frame();
    ASSERT_EQ(frame.value().size(), frame_samples);
    heard.insert(heard.end(), frame->begin(), frame->end());
  }
  heard.resize(sent.size());
  EXPECT_EQ(heard, sent);
  EXPECT_EQ(receiver.take_lost(), 0);
}

TEST(RtpReceiver, OnlyKeyPressesAndComfortNoiseTakeAPlaceInTheStreamWithoutAudio) {
  // Between two frames of audio, the packet of another type: a gap unless it was part of the stream.
  const std::pair<uint8_t, uint64_t> cases[] = {{key_type, 0}, {13, 0}, {96, 1}, {33, 1}};
  for (const auto& [type, lost] : cases) {
    RtpReceiver receiver({.telephone_event_payload_type = key_type});
    receiver.receive(datagram({.sequence = 1}), {});
    EXPECT_TRUE(receiver.receive(datagram({false, type, 2, frame_samples}, {5, 0, 0, 160}), {})) << int{type};
    receiver.receive(datagram({.sequence = 3, .timestamp = 2 * frame_samples}), {});
    for (int tick = 0; tick < 6; ++tick) receiver.take_frame();
    EXPECT_EQ(receiver.take_lost(), lost) << int{type};
  }
}

TEST(RtpReceiver, LatchesAsThePolicySays) {
  const auto stranger = address("192.0.2.9:4000");
  const auto peer = address("192.0.2.1:5000");  // It sent the call's SIP too.
  const auto elsewhere = address("192.0.2.7:5000").ip;
  const std::tuple<LatchPolicy, net::IpAddress, std::optional<net::SocketAddress>> cases[] = {
      {LatchPolicy::SdpIp, peer.ip, peer},
      {LatchPolicy::SdpIp, {}, peer},
      {LatchPolicy::SdpIp, elsewhere, std::nullopt},
      {LatchPolicy::SdpOrSipIp, elsewhere, peer},
      {LatchPolicy::SdpOrSipIp, stranger.ip, stranger},
      {LatchPolicy::Any, peer.ip, stranger}};
  for (const auto& [policy, sdp_ip, latched] : cases) {
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(policy), sdp_ip));
    RtpReceiver receiver({.sdp_address = {sdp_ip, 6000}, .latch_policy = policy, .sip_peer_ip = peer.ip});
    EXPECT_FALSE(receiver.receive(datagram({.payload_type = 33}), peer)) << "not a format of this call";
    for (const auto& from : {stranger, peer, address("192.0.2.1:5002")}) {
      EXPECT_EQ(receiver.receive(datagram({}), from), from == latched);
    }
    EXPECT_EQ(receiver.latched_source(), latched);
  }
}

TEST(RtpReceiver, AStragglerOfThePreviousCallCannotKeepThePeerOut) {
  const auto straggler = address("192.0.2.1:5002");
  const auto peer = address("192.0.2.1:5000");
  RtpReceiver receiver({.sdp_address = peer});
  EXPECT_TRUE(receiver.receive(datagram({.sequence = 50}), straggler));
  EXPECT_TRUE(receiver.receive(datagram({.sequence = 1}, Bytes(frame_samples)), peer));
  EXPECT_TRUE(receiver.take_frame());
  EXPECT_FALSE(receiver.receive(datagram({.sequence = 51}), straggler));
  EXPECT_EQ(receiver.latched_source(), peer);
}

TEST(RtpReceiver, WarnsOfTheFirstAndEveryHundredthStranger) {
  const test::LogCapture log;
  RtpReceiver receiver({.sdp_address = {net::IpAddress::loopback()}});
  for (int i = 0; i < 250; ++i) receiver.receive(datagram({}), address("192.0.2.9:4000"));
  EXPECT_EQ(log.count("unexpected source"), 3);
  EXPECT_TRUE(log.contains("count=200"));
}

TEST(RtpReceiver, GivesOneEventForEachKeyPress) {
  const std::pair<uint32_t, uint8_t> packets[] = {
      {0xffffff00, 5},
      {0xffffff00, 5},  // A press.
      {800, 5},
      {0xffffff00, 5},  // The same key after the time stamp wrapped, and a late end of the first.
      {800, 5},
      {2000, 11},           //
      {2000 + 0xffff, 11},  // Still held.
      {90000, 200},         // Not a key.
  };
  RtpReceiver receiver({.telephone_event_payload_type = key_type});
  std::string digits;
  uint16_t sequence = 0;
  for (const auto& [timestamp, code] : packets) {
    receiver.receive(datagram({false, key_type, ++sequence, timestamp}, {code, 0, 0, 160}), {});
    if (const auto event = receiver.take_event()) digits += event->digit;
  }
  EXPECT_EQ(digits, "55#");
}

}  // namespace
}  // namespace kelvaron::media
