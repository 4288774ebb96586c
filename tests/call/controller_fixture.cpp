#include "call/controller_fixture.h"

namespace kelvaron::call {
namespace {

sip::SipEngineConfig engine_config(const test::FakeSipPeer& trunk, const test::PortBlock& rtp_ports) {
  return {.bind_ip = net::IpAddress::loopback(),
          .public_ip = net::IpAddress::loopback(),
          .rtp_port_range = core::parse_port_range(rtp_ports.range()).value(),
          .trunks = {trunk.trunk("carrier", false)}};
}

}  // namespace

ControllerFixture::ControllerFixture()
    : db_(run(store::Db::open(directory_.path() / "kelvaron.db")).value()),
      sip_(run(sip::SipEngine::start(engine_config(trunk_, rtp_ports_))).value()),
      config_{.worker_period = 5ms,
              .rtp_timeout = std::nullopt,
              .data_dir = directory_.path(),
              .cdr_dir = directory_.path() / "cdr",
              .db_retention_days = 0,
              .recordings_dir = directory_.path() / "recordings"} {}

void ControllerFixture::use_ai_backends(const ai::AiBackendRegistryBuilder& backends) {
  config_.ai_backends = backends.build();
}

void ControllerFixture::start_controller() {
  controller_ = run(CallController::start(db_, sip_.engine, config_)).value();
  if (!test::eventually([this] { return controller_->is_projection_ready(); })) throw std::runtime_error("never ready");
  settle();  // Its periodic tasks have read the clock before a test moves it.
}

void ControllerFixture::stop_controller() {
  controller_->shutdown();
  EXPECT_TRUE(run(controller_->shutdown_calls(test::patience)));
  EXPECT_TRUE(run(controller_->shutdown_journals(test::patience)));
  controller_.reset();
}

CallResult<> ControllerFixture::submit(std::string call_id) {
  return run(controller_->create_call(
      {.call_id = std::move(call_id), .destination = "+33100", .callback_url = client_.url()}));
}

bool ControllerFixture::all_calls_end() {
  return test::eventually([this] {
    return controller_->active_calls() == 0 &&
           run(controller_->inner()->state_actor.request(&CallProjection::running_count)) == 0;
  });
}

store::CallRow ControllerFixture::row(std::string_view call_id) {
  const auto rows = run(test::all_calls(db_)).value();
  const auto found = std::ranges::find(rows, call_id, &store::CallRow::call_id);
  return found != rows.end() ? *found : store::CallRow{.status = "no row"};
}

std::unordered_map<std::string, store::FinalizationEnvelope> ControllerFixture::journal() const {
  store::Disk disk;
  const auto index = store::FinalizationIndex::build(disk, *config_.cdr_dir).value();
  std::unordered_map<std::string, store::FinalizationEnvelope> records;
  for (const auto& [call_id, entry] : index.entries()) records.emplace(call_id, index.read(entry).value());
  return records;
}

void ControllerFixture::execute(std::string sql) {
  run(db_.call([sql](store::Connection& connection) -> CallResult<> {
    TRY(connection.execute_batch(sql));
    return {};
  })).value();
}

}  // namespace kelvaron::call
