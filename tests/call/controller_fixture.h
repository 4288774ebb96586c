#pragma once

#include "call/controller.h"
#include "sip/started_engine.h"
#include "store/cdr/day_files.h"
#include "support/fake_sip_peer.h"
#include "support/fake_web_server.h"
#include "support/port_block.h"
#include "support/runtime_test.h"
#include "support/stored_rows.h"
#include "support/temp_dir.h"

namespace kelvaron::call {

/// A controller on a real SIP engine and a real database, with a fake trunk named "carrier". Its calls echo.
class ControllerFixture : public test::RuntimeTest {
 protected:
  ControllerFixture();

  /// Gives the calls these AI services; only before start_controller.
  void use_ai_backends(const ai::AiBackendRegistryBuilder& backends);
  /// Starts a controller with config_ and waits until it has reconciled.
  void start_controller();
  /// As the daemon does, so that the journals can be read and opened again.
  void stop_controller();

  CallResult<> submit(std::string call_id);
  /// Waits until the controller has let go of every call.
  [[nodiscard]] bool all_calls_end();

  store::CallRow row(std::string_view call_id);
  /// The latest record of each call, read as the start reads them. Only while no controller runs.
  [[nodiscard]] std::unordered_map<std::string, store::FinalizationEnvelope> journal() const;
  void execute(std::string sql);

  test::TempDir directory_;
  test::PortBlock rtp_ports_{20};
  test::FakeSipPeer trunk_;
  test::FakeWebServer client_;  // Receives the callbacks.
  store::Db db_;
  sip::StartedEngine sip_;
  ControllerConfig config_;
  std::shared_ptr<CallController> controller_;
};

}  // namespace kelvaron::call
