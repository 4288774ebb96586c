#include "ai/gemini/backend.h"
#include "call/admission.h"
#include "call/controller_fixture.h"
#include "call/endpoints.h"
#include "core/call_stats.h"
#include "net/udp_socket.h"
#include "store/timestamp.h"
#include "support/fake_ai_service.h"
#include "support/fake_rtp_peer.h"

namespace kelvaron::call {
namespace {

using test::FakeCall;
using testing::HasSubstr;
using Kind = CallError::Kind;

class ControllerTest : public ControllerFixture {
 protected:
  /// Makes every such statement on a table fail from now on.
  void break_table(std::string_view statement, std::string_view table) {
    execute(
        fmt::format("CREATE TRIGGER broken BEFORE {} ON {} BEGIN SELECT no_such_function(); END", statement, table));
  }

  /// Offers an inbound call as the daemon's event task would.
  FakeCall offer_inbound(std::string call_id, Duration answer_delay = 0s, std::string sdp = test::sdp_text()) {
    FakeCall call = trunk_.call(sip_.engine.local_address(), {.call_id = std::move(call_id), .sdp = std::move(sdp)});
    for (;;) {
      auto event = run(sip_.events.next_event()).value();
      if (auto* incoming = std::get_if<sip::IncomingCall>(&event)) {
        incoming->answer_delay = answer_delay;
        on_loop([&] { controller_->admit_inbound(std::move(*incoming)); });
        return call;
      }
    }
  }

  void route_everything(core::StaticHandler handler = {}) {
    config_.routes = RouteTable::load({{"carrier", "*", std::move(handler)}}, {});
  }

  void wait_for_log(std::string_view text) {
    ASSERT_TRUE(test::eventually([&] { return log_.contains(text); })) << text;
  }

  Json next_callback() { return Json::parse(client_.next_request().body); }

  /// Every inbound call gets an agent of the service, and its callback goes to client_.
  void start_with_agents_of(const test::FakeAiService& service) {
    ai::AiBackendRegistryBuilder backends;
    const auto gemini = ai::GeminiBackendConfig("key").with_endpoint_override(service.url(test::AiProtocol::Gemini));
    backends.register_backend("gemini", std::make_shared<ai::GeminiBackend>(gemini));
    use_ai_backends(backends);
    route_everything({.objectives = "Be brief.", .callback_url = client_.url()});
    start_controller();
  }
};

TEST_F(ControllerTest, AQueuedCallRunsToItsRecordForEachOutcome) {
  struct Case {
    int sip_status;
    const char* result;
    const char* disposition;
    const char* status;
  };
  const Case cases[] = {{200, "answered", "ANSWERED", "completed"},
                        {486, "busy", "BUSY", "failed"},
                        {480, "no_answer", "NO ANSWER", "failed"},
                        {603, "rejected", "REJECTED", "failed"},
                        {500, "failed", "FAILED", "failed"}};
  start_controller();
  for (const Case& each : cases) {
    ASSERT_TRUE(submit(each.result));
    FakeCall call = trunk_.expect_call();
    call.respond(180);
    if (each.sip_status == 200) {
      call.answer();
      wait_for_log("answered call_id=answered");
      call.hang_up();
    } else {
      call.respond(each.sip_status);
    }
  }
  ASSERT_TRUE(all_calls_end());
  std::map<std::string, Json> callbacks;
  while (callbacks.size() < std::size(cases)) {
    const Json callback = next_callback();
    callbacks[callback.at("call_id")] = callback;
  }
  stop_controller();

  const auto records = journal();
  for (const Case& each : cases) {
    const store::Cdr& cdr = records.at(each.result).cdr;
    EXPECT_EQ(cdr.disposition, each.disposition);
    EXPECT_EQ(cdr.answered, each.sip_status == 200);
    EXPECT_EQ(cdr.answer_time.has_value(), cdr.answered);
    EXPECT_TRUE(cdr.pdd_ms);
    if (!cdr.answered) EXPECT_EQ(cdr.sip_code, each.sip_status);
    EXPECT_EQ(row(each.result).status, each.status);
    const Json& callback = callbacks.at(each.result);
    EXPECT_EQ(callback.at("cdr"), cdr.to_json_value());
    EXPECT_EQ(callback.at("status"), each.status);
    EXPECT_EQ(callback.at("attempts").at(0).at("result"), each.result);
  }
  EXPECT_EQ(records.at("answered").cdr.released_by, "callee");
}

TEST_F(ControllerTest, TheLimitCountsQueuedAndRunningCallsAlike) {
  config_.max_concurrent_calls = 2;
  config_.worker_period = 1h;
  start_controller();
  ASSERT_TRUE(submit("running"));
  runtime::clock_control::skip(1h);
  FakeCall running = trunk_.expect_call();
  EXPECT_EQ(submit("running").error().kind(), Kind::Duplicate);
  ASSERT_TRUE(submit("queued"));
  EXPECT_EQ(submit("one-too-many").error().kind(), Kind::TooManyConcurrent);
  EXPECT_EQ(offer_inbound("inbound").final_response().status, 486);
  EXPECT_EQ(controller_->concurrency_rejections(), 2);

  EXPECT_EQ(run(controller_->hangup_call("queued")), HangupOutcome::Cancelled);
  EXPECT_EQ(row("queued").status, "cancelled");
  running.respond(486);
  EXPECT_TRUE(all_calls_end());
}

TEST_F(ControllerTest, WithoutALimitAsManyCallsAreTakenAsThereArePortPairs) {
  config_.max_concurrent_calls = 0;
  config_.rtp_capacity = 2;
  config_.worker_period = 1h;
  start_controller();
  ASSERT_TRUE(submit("first"));
  ASSERT_TRUE(submit("second"));
  EXPECT_EQ(submit("third").error().kind(), Kind::TooManyConcurrent);
  EXPECT_TRUE(log_.contains("(CG-001) rtp_capacity=2 effective_max=2"));

  const std::tuple<size_t, size_t, size_t> limits[] = {{0, 0, 1}, {50, 20, 50}, {20, 0, 20}};
  for (const auto& [configured, capacity, limit] : limits) {
    EXPECT_EQ(effective_call_limit(configured, capacity), limit) << configured << " " << capacity;
  }
  EXPECT_EQ(log_.count("max_concurrent_calls dépasse la capacité de ports RTP"), 1);
}

TEST(CallbackRetention, IsTheLongerOfBothRecordsUnlessEitherIsKeptForEver) {
  const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {{30, 90, 90}, {90, 30, 90}, {0, 90, 0}, {90, 0, 0}};
  for (const auto& [cdr_days, db_days, callback_days] : cases) {
    EXPECT_EQ(callback_retention_days({.cdr_retention_days = cdr_days, .db_retention_days = db_days}), callback_days)
        << cdr_days << " " << db_days;
  }
}

TEST_F(ControllerTest, TheSetUpDeadlineAndTheMaximumDurationEndACall) {
  start_controller();
  ASSERT_TRUE(submit("ringing"));
  FakeCall ringing = trunk_.expect_call();
  ringing.respond(180);
  wait_for_log("ringing/early media");
  runtime::clock_control::skip(120s);
  ringing.expect("CANCEL", 200);
  ringing.respond(487);
  EXPECT_EQ(next_callback().at("cdr").at("released_by"), "setup_timeout");

  ASSERT_TRUE(submit("talking"));
  FakeCall talking = trunk_.expect_call();
  talking.answer();
  wait_for_log("controller: answered call_id=talking");
  runtime::clock_control::skip(600s);
  talking.expect_bye();
  const Json cdr = next_callback().at("cdr");
  EXPECT_EQ(cdr.at("released_by"), "max_duration");
  EXPECT_GE(cdr.at("billsec"), 600);
}

// A phone that vanishes: its audio stops, and the BYE of the watchdog goes unanswered, which takes the dialog half a
// minute to give up on. The call ends for its record and its audio when the BYE leaves, however long the media then
// takes to stop.
TEST_F(ControllerTest, AVanishedPeerIsBilledUntilTheWatchdogsByeAndHearsNothingAfterIt) {
  constexpr Duration rtp_timeout = 20s;
  config_.rtp_timeout = rtp_timeout;
  route_everything({.callback_url = client_.url()});
  start_controller();
  const test::FakeRtpPeer phone;
  const auto dialogs = [&] { return run(sip_.engine.dialogs().dialog_count()); };
  for (const bool inbound : {true, false}) {
    const std::string call_id = inbound ? "vanished-caller" : "vanished-callee";
    SCOPED_TRACE(call_id);
    FakeCall call = [&] {
      if (inbound) return offer_inbound(call_id, 0s, test::sdp_text(phone.address()));
      EXPECT_TRUE(submit(call_id));
      return trunk_.expect_call();
    }();
    if (inbound) {
      EXPECT_EQ(call.final_response().status, 200);
    } else {
      call.answer(test::sdp_text(phone.address()));
    }
    // The controller's own note of the answer, from which its talk time runs: the leg's comes before it.
    wait_for_log(fmt::format("{} call_id={}", inbound ? "inbound answered" : "controller: answered", call_id));
    // Its media then takes as long to stop as a recording on a stalled disk may make it wait, which is not billed.
    log_.on_line(fmt::format("media session stopped call_id={}", call_id), [] { runtime::clock_control::skip(2s); });
    runtime::clock_control::skip(rtp_timeout);
    const test::SipText bye = call.expect("BYE");  // Left unanswered.

    const Json callback = next_callback();
    ASSERT_TRUE(all_calls_end());
    EXPECT_TRUE(log_.contains(fmt::format("media session stopped call_id={}", call_id)));
    EXPECT_EQ(dialogs(), 1) << "the BYE is still waiting for its answer";
    const Json& cdr = callback.at("cdr");
    EXPECT_EQ(cdr.at("released_by"), "watchdog_rtp");
    const int64_t billsec = cdr.at("billsec");
    EXPECT_GE(billsec, 20);
    EXPECT_LE(billsec, 21);
    EXPECT_GE(cdr.at("duration_secs").get<int64_t>(), billsec);
    EXPECT_LE(cdr.at("duration_secs").get<int64_t>(), billsec + 1);
    EXPECT_EQ(callback.at("attempts").at(0).at("duration_seconds"), billsec);
    EXPECT_EQ(row(call_id).status, "completed");

    trunk_.respond(bye, 200);
    ASSERT_TRUE(test::eventually([&] { return dialogs() == 0; }));
  }
  stop_controller();
  for (const auto& [call_id, record] : journal()) EXPECT_LE(record.cdr.billsec, 21) << call_id;
}

TEST_F(ControllerTest, AnAnswerThatCrossesTheHangUpIsEndedToo) {
  start_controller();
  ASSERT_TRUE(submit("crossed"));
  FakeCall call = trunk_.expect_call();
  call.respond(180);
  EXPECT_EQ(run(controller_->hangup_call("crossed")), HangupOutcome::HangingUp);
  call.expect("CANCEL", 200);
  call.answer();
  call.expect_bye();
  EXPECT_EQ(next_callback().at("cdr").at("released_by"), "api");
  EXPECT_TRUE(all_calls_end());
}

TEST_F(ControllerTest, ATrunkDeactivatedWhileTheCallWasQueuedIsNotDialled) {
  config_.worker_period = 1h;
  start_controller();
  ASSERT_TRUE(submit("late"));
  ASSERT_TRUE(run(endpoints::deactivate_endpoint(controller_->inner(), "carrier", false)));
  EXPECT_EQ(submit("refused").error().kind(), Kind::Inactive);
  runtime::clock_control::skip(1h);
  EXPECT_EQ(next_callback().at("cdr").at("disposition"), "FAILED");
  EXPECT_EQ(trunk_.count("INVITE"), 0);
}

TEST_F(ControllerTest, AHangUpLeavesAloneARowThatIsStillBeingRegistered) {
  start_controller();
  ASSERT_TRUE(run(db_.insert_call({.call_id = "half-made", .status = "queued"})));
  EXPECT_EQ(run(controller_->hangup_call("half-made")).error().kind(), Kind::NotFound);
  EXPECT_EQ(row("half-made").status, "queued");
  EXPECT_TRUE(controller_->is_projection_ready());
}

// A call cancelled while queued has ended then: its record and callback are written at once, as the start would
// rebuild them from its rows, so that a restart before or after the cancel, or a crash just after it, changes
// nothing. A cancel that the worker's claim beat writes nothing.
TEST_F(ControllerTest, ACancelledCallIsRecordedWhenItIsCancelledAsAStartWouldRebuildIt) {
  config_.worker_period = 1h;
  start_controller();
  ASSERT_TRUE(submit("deleted"));
  EXPECT_EQ(run(controller_->hangup_call("deleted")), HangupOutcome::Cancelled);
  std::map<std::string, std::string> callbacks{{"deleted", client_.next_request().body}};
  ASSERT_TRUE(submit("claimed"));
  ASSERT_TRUE(run(db_.claim_queued_attempt("claimed")).value());
  EXPECT_EQ(run(controller_->hangup_call("claimed")), HangupOutcome::NoDriver);
  // The projection refuses the second call of an id whose row was removed behind its back, and the request withdraws
  // the row that it stored. The controller is out of service then, and sends no callback until the next start.
  ASSERT_TRUE(submit("withdrawn"));
  execute("DELETE FROM calls WHERE call_id = 'withdrawn'");
  ASSERT_FALSE(submit("withdrawn"));
  EXPECT_EQ(row("withdrawn").status, "cancelled");
  stop_controller();
  execute("DELETE FROM attempts WHERE call_id = 'claimed'; DELETE FROM calls WHERE call_id = 'claimed'");
  const auto records = journal();
  EXPECT_FALSE(records.contains("claimed"));
  for (const char* call_id : {"deleted", "withdrawn"}) {
    SCOPED_TRACE(call_id);
    const store::FinalizationEnvelope& record = records.at(call_id);
    EXPECT_EQ(record.status, "cancelled");
    EXPECT_EQ(record.cdr.disposition, "REJECTED");
    EXPECT_EQ(record.cdr.released_by, "api");
    EXPECT_EQ(record.cdr.billsec, 0);
    EXPECT_EQ(record.cdr.end_time, row(call_id).updated_at);
    ASSERT_TRUE(record.callback);
    const Json callback = Json::parse(record.callback->payload);
    EXPECT_EQ(callback.at("status"), "failed");
    EXPECT_EQ(callback.at("cdr"), record.cdr.to_json_value());
  }

  const uint64_t repairs = core::CallStats::global().startup_reconcile_repairs.get();
  start_controller();
  callbacks.emplace("withdrawn", client_.next_request().body);
  stop_controller();
  for (const auto& [call_id, payload] : callbacks) EXPECT_EQ(records.at(call_id).callback->payload, payload) << call_id;
  EXPECT_EQ(core::CallStats::global().startup_reconcile_repairs.get(), repairs) << "the start found nothing to add";
  EXPECT_EQ(journal(), records);

  // Lost in a crash just after the cancel, the record and the callback come back the same from the rows.
  std::filesystem::remove_all(*config_.cdr_dir);
  std::filesystem::remove_all(directory_.path() / "callbacks");
  start_controller();
  const auto outbox = run(controller_->inner()->callback_journal.snapshot()).value();
  stop_controller();
  EXPECT_EQ(journal(), records);
  for (const auto& [call_id, payload] : callbacks) EXPECT_EQ(outbox.at(call_id).payload, payload) << call_id;
}

TEST_F(ControllerTest, ARequestThatIsAbandonedStillRunsToItsEnd) {
  start_controller();
  const runtime::Flag proceed;
  start(db_.call([proceed](store::Connection& /*connection*/) -> CallResult<> {
    runtime::wait_blocking(proceed.wait());
    return {};
  }));
  const std::array<runtime::AbortHandle, 3> requests{
      start(controller_->create_call({.call_id = "abandoned", .destination = "100"})),
      start(controller_->upsert_inbound_route({"carrier", "100", {"http://hook"}})),
      start(endpoints::create(controller_->inner(), {.name = "second", .host = "127.0.0.1:1", .registers = false}))};
  settle();
  for (const auto& request : requests) request.abort();
  settle();
  proceed.set();
  EXPECT_EQ(trunk_.expect_call().call_id(), "abandoned");
  wait_for_log("inbound route upserted via API");
  wait_for_log("endpoint created via API");
}

TEST_F(ControllerTest, AChangeThatTheDatabaseRefusesIsUndone) {
  start_controller();
  ASSERT_TRUE(
      run(endpoints::create(controller_->inner(), {.name = "second", .host = "127.0.0.1:1", .registers = false})));
  ASSERT_TRUE(run(controller_->upsert_inbound_route({"carrier", "100", {"http://first"}})));
  execute("DROP TABLE endpoints; DROP TABLE inbound_routes");

  EXPECT_FALSE(run(endpoints::deactivate_endpoint(controller_->inner(), "second", true)));
  EXPECT_FALSE(run(endpoints::update_endpoint(controller_->inner(), "second", {.number = "1"})));
  EXPECT_FALSE(
      run(endpoints::create(controller_->inner(), {.name = "third", .host = "127.0.0.1:1", .registers = false})));
  const auto views = run(endpoints::list_views(controller_->inner())).value();
  ASSERT_EQ(views.size(), 2);
  EXPECT_TRUE(views[1].active);
  EXPECT_EQ(views[1].number, "");

  EXPECT_FALSE(run(controller_->upsert_inbound_route({"carrier", "100", {"http://second"}})));
  EXPECT_FALSE(run(controller_->upsert_inbound_route({"carrier", "200", {"http://second"}})));
  EXPECT_FALSE(run(controller_->delete_inbound_route("carrier", "100")));
  ASSERT_EQ(controller_->list_inbound_routes().size(), 1);
  EXPECT_EQ(controller_->list_inbound_routes()[0].handler.at("url"), "http://first");
}

TEST_F(ControllerTest, ARowLeftBehindByAFailedPurgeMakesTheCreateAStorageFault) {
  start_controller();
  const store::EndpointCreate body{.name = "second", .host = "127.0.0.1:1", .registers = false};
  ASSERT_TRUE(run(db_.insert_endpoint(store::EndpointRecord::from_create(body, "2024-01-01T00:00:00"))));

  const auto created = run(endpoints::create(controller_->inner(), body));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), Kind::Storage);
  EXPECT_FALSE(sip_.engine.has_endpoint("second"));
  EXPECT_EQ(run(endpoints::list_views(controller_->inner())).value().size(), 1);
  EXPECT_EQ(run(db_.list_endpoints()).value().at(0).created_at, "2024-01-01T00:00:00");
}

TEST_F(ControllerTest, AnEndpointThatTheEngineCannotReplaceKeepsItsStoredSettings) {
  start_controller();
  ASSERT_TRUE(
      run(endpoints::create(controller_->inner(), {.name = "second", .host = "127.0.0.1:1", .registers = false})));
  ASSERT_TRUE(run(sip_.engine.remove_endpoint("second")));
  EXPECT_EQ(run(endpoints::update_endpoint(controller_->inner(), "second", {.host = "127.0.0.1:2"})).error().kind(),
            Kind::NotFound);
  EXPECT_EQ(run(db_.list_endpoints()).value().at(0).host, "127.0.0.1:1");
}

TEST_F(ControllerTest, AClaimThatFailsStopsDispatchAndDialsNothing) {
  start_controller();
  break_table("INSERT", "attempts");
  ASSERT_TRUE(submit("unclaimed"));
  ASSERT_TRUE(test::eventually([&] { return !controller_->is_projection_ready(); }));
  EXPECT_EQ(submit("next").error().kind(), Kind::NotReady);
  EXPECT_EQ(offer_inbound("inbound").final_response().status, 503);
  stop_controller();
  EXPECT_EQ(trunk_.count("INVITE"), 0);
  EXPECT_EQ(row("unclaimed").status, "queued");
}

TEST_F(ControllerTest, AnEndThatTheDatabaseMissesIsRedoneFromTheJournal) {
  start_controller();
  ASSERT_TRUE(submit("missed"));
  FakeCall call = trunk_.expect_call();
  break_table("UPDATE", "calls");
  call.respond(486);
  ASSERT_TRUE(all_calls_end());
  EXPECT_FALSE(controller_->is_projection_ready());
  EXPECT_EQ(core::CallStats::global().cdr_persist_failures.get(), 1);
  stop_controller();

  execute("DROP TRIGGER broken");
  start_controller();
  EXPECT_EQ(next_callback().at("cdr").at("disposition"), "BUSY");
  EXPECT_EQ(run(test::all_attempts(db_)).value().at(0).result, "busy");
}

TEST_F(ControllerTest, AnInboundCallIsWrittenDownBeforeItIsAnswered) {
  route_everything();
  start_controller();
  ASSERT_TRUE(run(db_.insert_call({.call_id = "repeated", .status = "completed"})));
  FakeCall repeated = offer_inbound("repeated");
  EXPECT_EQ(repeated.final_response().status, 482);
  ASSERT_TRUE(all_calls_end());
  EXPECT_EQ(repeated.count(200), 0);
  EXPECT_TRUE(controller_->is_projection_ready());

  // With every RTP port held by another program, the call is refused before any answer and leaves no record.
  std::vector<net::UdpSocket> squatters;
  for (size_t i = 0; i < 20; ++i)
    squatters.push_back(net::UdpSocket::bind({net::IpAddress::loopback(), rtp_ports_[i]}).value());
  FakeCall portless = offer_inbound("portless");
  EXPECT_EQ(portless.final_response().status, 503);
  ASSERT_TRUE(all_calls_end());
  EXPECT_EQ(portless.count(200), 0);
  squatters.clear();
  EXPECT_TRUE(controller_->is_projection_ready());

  break_table("INSERT", "attempts");
  FakeCall unbillable = offer_inbound("unbillable");
  EXPECT_EQ(unbillable.final_response().status, 503);
  ASSERT_TRUE(all_calls_end());
  EXPECT_EQ(unbillable.count(200), 0);
  EXPECT_FALSE(controller_->is_projection_ready());
  stop_controller();

  EXPECT_THAT(journal(), testing::IsEmpty());
  const auto calls = run(test::all_calls(db_)).value();
  for (const char* refused : {"portless", "unbillable"}) {
    EXPECT_EQ(std::ranges::count(calls, refused, &store::CallRow::call_id), 0) << refused;
  }
}

TEST_F(ControllerTest, AnInboundCallIsAnsweredInItsRecordWhenTheDelayHasPassed) {
  route_everything({.callback_url = client_.url()});
  start_controller();
  constexpr Duration answer_delay = 1500ms;
  const auto earliest_answer =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + answer_delay);
  FakeCall call = offer_inbound("late", answer_delay);
  EXPECT_EQ(call.final_response().status, 200);
  call.hang_up();
  ASSERT_TRUE(all_calls_end());
  const Json callback = next_callback();
  stop_controller();

  const store::Cdr cdr = journal().at("late").cdr;
  ASSERT_TRUE(cdr.answer_time);
  EXPECT_GE(*cdr.answer_time, base::format_utc(earliest_answer));
  EXPECT_EQ(cdr.setup_time, *cdr.answer_time);
  EXPECT_EQ(callback.at("cdr").at("answer_time"), *cdr.answer_time);
  EXPECT_EQ(callback.at("attempts").at(0).at("at"), *cdr.answer_time);
}

TEST_F(ControllerTest, AnInboundCallRefusedAfterItsClaimLeavesNothingToRecord) {
  test::FakeAiService service;
  start_with_agents_of(service);
  struct Case {
    std::string call_id;
    test::FakeAiService::Welcome welcome;
    bool cancel = false;  // During the answer delay.
    int status = 0;
  };
  for (const Case& refused : {Case{"ai-refused", test::FakeAiService::Welcome::Refuse, false, 480},
                              Case{"cancelled", test::FakeAiService::Welcome::Confirm, true, 487}}) {
    SCOPED_TRACE(refused.call_id);
    service.set_welcome(refused.welcome);
    FakeCall call = offer_inbound(refused.call_id, 1h);
    if (refused.cancel) {
      wait_for_log("gemini setupComplete");
      settle();
      call.cancel();
      wait_for_log("incoming call cancelled during answer delay");
    }
    EXPECT_EQ(call.final_response().status, refused.status);
    ASSERT_TRUE(all_calls_end());
    EXPECT_EQ(row(refused.call_id).status, "no row");
    const auto attempts = run(test::all_attempts(db_)).value();
    EXPECT_EQ(std::ranges::count(attempts, refused.call_id, &store::AttemptRow::call_id), 0);
  }
  EXPECT_TRUE(controller_->is_projection_ready());
  stop_controller();
  start_controller();  // What a restart reconciles.
  stop_controller();
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(client_.requests().empty());
  EXPECT_TRUE(test::eventually([&] { return service.open_connections() == 0; }));
}

TEST_F(ControllerTest, ACallStillRingingAtShutdownIsRefusedAsAdmissionWouldAndLeavesNoRecord) {
  test::FakeAiService service;
  start_with_agents_of(service);
  service.set_welcome(test::FakeAiService::Welcome::Unconfirmed);
  FakeCall setting_up = offer_inbound("setting-up");
  const test::FakeAiSession agent = service.next_session();  // Its set-up is never confirmed.
  service.set_welcome(test::FakeAiService::Welcome::Confirm);
  FakeCall delayed = offer_inbound("delayed", 1h);
  wait_for_log("gemini setupComplete");
  settle();

  controller_->shutdown();
  EXPECT_EQ(setting_up.final_response().status, 503);
  EXPECT_EQ(delayed.final_response().status, 503);
  ASSERT_TRUE(all_calls_end());
  EXPECT_EQ(setting_up.count(200) + delayed.count(200), 0);
  EXPECT_EQ(row("setting-up").status, "no row");
  EXPECT_EQ(row("delayed").status, "no row");
  EXPECT_TRUE(run(test::all_attempts(db_)).value().empty());
  stop_controller();
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(client_.requests().empty());
}

TEST_F(ControllerTest, AnInboundCallWhoseIdHasATaskAlreadyIsRefusedAndTheOtherKeepsItsEntry) {
  route_everything();
  start_controller();
  const StateActorHandle& calls = controller_->inner()->state_actor;
  ASSERT_TRUE(run(calls.request(&CallProjection::reserve_running, "taken")));
  EXPECT_EQ(offer_inbound("taken").final_response().status, 486);
  wait_for_log("Failed to reserve running in inbound coordination");
  settle();
  EXPECT_EQ(run(calls.request(&CallProjection::running_count)), 1);
  EXPECT_EQ(controller_->active_calls(), 0);
  EXPECT_TRUE(controller_->is_projection_ready());
  ASSERT_TRUE(run(calls.request(&CallProjection::release_running, "taken")));
  EXPECT_TRUE(all_calls_end());
}

TEST_F(ControllerTest, ACallThatOutlivesTheGraceIsAbortedAndLetsGoOfAll) {
  start_controller();
  ASSERT_TRUE(submit("deaf"));
  FakeCall call = trunk_.expect_call();
  call.respond(180);
  controller_->shutdown();
  call.expect("CANCEL");
  EXPECT_TRUE(run(controller_->shutdown_calls(0s)));
  EXPECT_TRUE(all_calls_end());
  EXPECT_THAT(log_.text(), HasSubstr("aborting call tasks still alive (no detached task survives) count=1"));
}

TEST_F(ControllerTest, TheHealthProbeTellsOfEachTurnOnce) {
  start_controller();
  ASSERT_TRUE(test::eventually([&] { return controller_->is_db_healthy(); }));
  const runtime::Flag proceed;
  start(db_.call([proceed](store::Connection& /*connection*/) -> CallResult<> {
    runtime::wait_blocking(proceed.wait());
    return {};
  }));
  for (int i = 0; i < 4; ++i) {
    runtime::clock_control::skip(2s);
    settle();
  }
  ASSERT_TRUE(test::eventually([&] { return !controller_->is_db_healthy(); }));
  for (int i = 0; i < 3; ++i) {
    runtime::clock_control::skip(2s);
    settle();
  }
  EXPECT_EQ(log_.count("DB health probe failed: DB is unhealthy or unreachable"), 1);
  proceed.set();
  ASSERT_TRUE(test::eventually([&] {
    runtime::clock_control::skip(2s);
    return controller_->is_db_healthy();
  }));
  EXPECT_EQ(log_.count("DB health probe recovered: DB is healthy"), 2);
}

TEST_F(ControllerTest, TheRetentionPurgeRunsAtStartAndThenDaily) {
  config_.db_retention_days = 90;
  const auto insert = [&](std::string call_id, uint64_t days_ago) {
    const std::string updated = store::timestamp_days_ago(days_ago);
    ASSERT_TRUE(run(db_.insert_call(
        {.call_id = std::move(call_id), .status = "completed", .created_at = updated, .updated_at = updated})));
  };
  const auto call_ids = [&] {
    std::vector<std::string> ids;
    for (const store::CallRow& call : run(test::all_calls(db_)).value()) ids.push_back(call.call_id);
    return ids;
  };
  insert("old", 91);
  insert("recent", 89);
  start_controller();
  wait_for_log("db retention purge (CG-005)");
  EXPECT_THAT(call_ids(), testing::ElementsAre("recent"));

  insert("old the next day", 91);
  runtime::clock_control::skip(24h);
  ASSERT_TRUE(test::eventually([&] { return call_ids().size() == 1; }));
  EXPECT_THAT(call_ids(), testing::ElementsAre("recent"));
}

TEST_F(ControllerTest, OnlyExpiredRecordingsArePurged) {
  for (const auto& [call_id, expires_at] :
       {std::pair{"old", store::now_timestamp()}, {"new", store::timestamp_after(1h)}}) {
    ASSERT_TRUE(run(db_.insert_call({.call_id = call_id, .status = "completed"})));
    ASSERT_TRUE(run(db_.upsert_recording({call_id, "token", expires_at})));
    config_.persisted_recordings.push_back({call_id, "token", expires_at});
    directory_.write(fmt::format("recordings/{}/in.wav", call_id), "audio");
  }
  start_controller();
  ASSERT_TRUE(test::eventually([&] { return !run(controller_->get_recording("old")).value(); }));
  EXPECT_FALSE(exists(*config_.recordings_dir / "old"));
  EXPECT_TRUE(exists(*config_.recordings_dir / "new/in.wav"));
  EXPECT_EQ(run(db_.list_recordings()).value().size(), 1);
}

}  // namespace
}  // namespace kelvaron::call
