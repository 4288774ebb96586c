#pragma once

#include "core/call_stats.h"
#include "media/session.h"
#include "support/fake_rtp_peer.h"
#include "support/runtime_test.h"
#include "support/tone.h"

namespace kelvaron::media {

/// How far a statistic of the process has risen since this was made.
class Rise {
 public:
  explicit Rise(core::Statistic core::CallStats::* statistic) : statistic_(core::CallStats::global().*statistic) {}
  uint64_t operator()() const { return statistic_.get() - start_; }

 private:
  const core::Statistic& statistic_;
  uint64_t start_ = statistic_.get();
};

/// A media session and its peer, on a clock that stands still.
class MediaTest : public test::RuntimeTest {
 protected:
  MediaTest() {
    freeze_clock();
    config_ = {.call_id = "call-1", .remote_rtp = peer_.address(), .playout_ms = 60};
  }

  /// Returns just after the first tick, so each frame period of `advance` holds one more.
  void start_session(std::shared_ptr<const RtpPortLease> port = nullptr) {
    auto socket = net::UdpSocket::bind({net::IpAddress::loopback(), port ? port->rtp_port() : uint16_t{0}}).value();
    local_ = socket.local_address();
    peer_.connect(local_);
    media_ = on_loop([&] { return MediaSession::start(config_, std::move(socket), std::move(port)); });
    advance(5ms);
  }

  void await_received(uint64_t packets) {
    ASSERT_TRUE(test::eventually([&] { return media_.control.rtp_packets_received() == packets; }));
  }

  void say(AudioFrame audio) const {
    ASSERT_EQ(media_.handles.outbound_audio.try_send(std::move(audio)), runtime::SendStatus::Sent);
  }

  void stop_session() { run(media_.session.stop()); }

  test::FakeRtpPeer peer_;
  MediaSessionConfig config_;
  net::SocketAddress local_;
  StartedMedia media_;
};

}  // namespace kelvaron::media
