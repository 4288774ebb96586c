#include "legs/leg_fixture.h"

#include "ai/gemini/backend.h"

namespace kelvaron::legs {
namespace {

template <class Firewall>
Task<> serve_firewall(std::shared_ptr<Firewall> state, runtime::Receiver<firewall::FirewallCommand> commands) {
  firewall::Reply withheld;
  while (auto command = co_await commands.recv()) {
    if (const auto* close = std::get_if<firewall::Close>(&*command)) {
      state->open.lock()->erase({close->port, close->generation});
      continue;
    }
    auto& open = std::get<firewall::Open>(*command);
    state->open.lock()->emplace(open.port, open.generation);
    if (state->answer == Firewall::Answer::Success) open.reply.send({});
    if (state->answer == Firewall::Answer::None) withheld = std::move(open.reply);
  }
}

template <class Outcome, class Handle>
Outcome last_event(Handle& handle) {
  auto outcome = std::get<Outcome>(test::wait(handle.next_event()).value());
  EXPECT_FALSE(test::wait(handle.next_event()).has_value());
  return outcome;
}

}  // namespace

void PrintTo(Direction direction, std::ostream* out) {
  *out << (direction == Direction::Inbound ? "inbound" : "outbound");
}

LegMetrics Call::outcome() {
  if (inbound) return last_event<InboundCallOutcome>(*inbound);
  auto record = last_event<CallLegOutcome>(*outbound);
  EXPECT_EQ(record.cause, sip::LegCause::Answered);
  EXPECT_EQ(record.sip_code, std::nullopt);
  return std::move(record);
}

LegTest::LegTest()
    : config_{.bind_ip = net::IpAddress::loopback(),
              .rtp_port_range = {ports_[0], ports_[3]},
              .trunks = {trunk_.trunk("carrier", false)}} {
  freeze_clock();
  auto [sender, commands] = runtime::channel<firewall::FirewallCommand>(16);
  config_.firewall = firewall::FirewallHandle(std::move(sender));
  start(serve_firewall(firewall_, std::move(commands)));

  auto gemini = ai::GeminiBackendConfig("key").with_endpoint_override(service_.url(test::AiProtocol::Gemini));
  gemini.silence_nudge = 0s;
  gemini.silence_hangup = silence_limit;
  backends_.register_backend("gemini", std::make_shared<ai::GeminiBackend>(gemini));
}

void LegTest::TearDown() {
  if (engine_ && !HasFailure()) expect_nothing_left();
}

const sip::SipEngine& LegTest::engine() {
  if (engine_) return *engine_;
  registry_ = backends_.build();
  auto started = finish(runtime::spawn_on(loop(1), sip::SipEngine::start(config_))).value();
  engine_ = std::move(started.engine);
  sip_events_ = std::move(started.events);
  if (config_.stun_server) advance(1s);  // The check of the NAT is not a task that stays.
  settle();
  idle_tasks_ = runtime_.task_count();
  return *engine_;
}

bool LegTest::pass_until(const std::function<bool()>& condition) {
  return test::eventually([&] {
    if (condition()) return true;
    advance(media::frame_period);
    return false;
  });
}

bool LegTest::logs(std::string_view text) {
  return test::eventually([&] { return log_.contains(text); });
}

test::SipText LegTest::await_request(FakeCall& remote, std::string_view method, int status) {
  EXPECT_TRUE(pass_until([&] { return remote.count(method) > 0; })) << method;
  return remote.expect(method, status);
}

// The clock stands still here, so nothing is cleared up by a time-out.
void LegTest::expect_nothing_left() {
  using test::eventually;
  phone_.stop_playing();
  const media::RtpPortPool& ports = engine().rtp_ports();
  ASSERT_TRUE(eventually([&] { return ports.free_count() == ports.total_pairs(); })) << "a port pair is left";
  ASSERT_TRUE(eventually([&] { return firewall_->open.lock()->empty(); })) << "a firewall opening is left";
  ASSERT_TRUE(eventually([&] { return run(engine().dialogs().dialog_count()) == 0; })) << "a dialog is left";
  ASSERT_TRUE(eventually([&] { return service_.open_connections() == 0; })) << "an AI connection is left";
  ASSERT_TRUE(eventually([&] { return runtime_.task_count() <= idle_tasks_; })) << "a task is left";
  for (uint16_t port = config_.rtp_port_range.start; port < config_.rtp_port_range.end; port += 2) {
    EXPECT_TRUE(net::UdpSocket::bind({config_.bind_ip, port})) << "a socket is left";
  }
}

std::pair<test::FakeCall, runtime::TaskHandle<sip::SipResult<InboundCallHandle>>> LegTest::ring(
    std::optional<AiCallContext> context, test::SipLines lines, runtime::CancellationToken shutdown) {
  FakeCall remote =
      trunk_.call(engine().local_address(), {.sdp = phone_sdp(first_direction_), .lines = std::move(lines)});
  for (;;) {
    sip::SipEvent event = run(sip_events_.next_event()).value();
    if (auto* incoming = std::get_if<sip::IncomingCall>(&event)) {
      return {std::move(remote),
              start(answer_with_ai(std::move(*incoming), std::move(context), registry_, {}, std::move(shutdown)))};
    }
  }
}

runtime::TaskHandle<sip::SipResult<OutboundCallHandle>> LegTest::dial(OutboundCallRequest request) {
  const sip::SipEngine& started = engine();
  if (!request.ai_backends) request.ai_backends = registry_;
  return start(place_call(started, config_.trunks.at(0), std::move(request)));
}

Call LegTest::connect(Direction direction, std::optional<AiCallContext> context, test::SipLines invite_lines) {
  phone_.forget_received();
  if (direction == Direction::Inbound) {
    auto [remote, answering] = ring(std::move(context), std::move(invite_lines));
    our_rtp_ = remote.final_response().rtp_address();
    phone_.connect(our_rtp_);
    Call call{.remote = std::move(remote), .inbound = finish(answering).value()};
    EXPECT_EQ(std::get<Answered>(test::wait(call.inbound->next_event()).value()).remote_rtp,
              announced_rtp_.value_or(phone_.address()));
    return call;
  }

  OutboundCallRequest request("carrier", "3000");
  request.rtp_timeout = context ? context->rtp_timeout : std::nullopt;
  request.recordings_dir = context ? context->recordings_dir : std::nullopt;
  request.audio = context ? context->audio : std::nullopt;
  request.ai = std::move(context);
  const auto placing = dial(std::move(request));
  Call call{.remote = trunk_.expect_call(), .outbound = finish(placing).value()};
  our_rtp_ = call.remote.invite().rtp_address();
  phone_.connect(our_rtp_);
  call.remote.answer(phone_sdp(first_direction_));
  EXPECT_EQ(std::get<Answered>(test::wait(call.outbound->next_event()).value()).remote_rtp,
            announced_rtp_.value_or(phone_.address()));
  return call;
}

}  // namespace kelvaron::legs
