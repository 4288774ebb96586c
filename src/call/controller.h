#pragma once

#include <memory>

#include "call/call_view.h"
#include "call/controller_inner.h"
#include "sip/incoming_call.h"
#include "store/call_request.h"

namespace kelvaron::call {

enum class HangupOutcome {
  Cancelled,  ///< It was queued, and will not be dialled.
  HangingUp,
  NoDriver,  ///< No task that could hang it up has been registered yet.
  AlreadyFinal,
};

struct RouteUpserted {
  bool created;
  InboundRouteView view;
};

/// Owns the life of every call: admits it, drives it, and records its end exactly once. Thread-safe; the Tasks that it
/// gives out do not need it to outlive them. The operations on trunk endpoints are in call/endpoints.h.
class CallController {
 public:
  /// Opens the journals and starts the controller's tasks. It is not ready until reconciliation, which this starts,
  /// has finished.
  static Task<CallResult<std::shared_ptr<CallController>>> start(store::Db db, sip::SipEngine sip,
                                                                 ControllerConfig config);

  explicit CallController(SharedController inner) : inner_(std::move(inner)) {}
  CallController(const CallController&) = delete;
  CallController& operator=(const CallController&) = delete;
  ~CallController() { inner_->tasks_signal.cancel(); }

  /// Stores an outbound call as queued. The worker dials it later.
  Task<CallResult<>> create_call(store::CallRequest request) const;
  /// Only a call that has not ended can be seen or hung up.
  Task<CallResult<CallView>> get_call(std::string call_id) const;
  Task<CallResult<HangupOutcome>> hangup_call(std::string call_id) const;

  /// Refuses the call, or starts the tasks that answer it. On a loop; never waits.
  void admit_inbound(sip::IncomingCall incoming) const;

  Task<CallResult<std::optional<RecordingEntry>>> get_recording(std::string call_id) const;

  [[nodiscard]] std::vector<InboundRouteView> list_inbound_routes() const { return config().routes->list(); }
  Task<CallResult<RouteUpserted>> upsert_inbound_route(InboundRouteUpsert upsert) const;
  Task<CallResult<>> delete_inbound_route(std::string trunk, std::string did) const;

  [[nodiscard]] bool is_shutting_down() const { return inner_->shutdown_signal.is_cancelled(); }
  [[nodiscard]] bool is_projection_ready() const { return *inner_->projection_ready; }
  [[nodiscard]] bool is_db_healthy() const { return inner_->db_healthy; }
  /// Queued and running.
  [[nodiscard]] size_t active_calls() const { return inner_->admission.active_calls(); }
  [[nodiscard]] uint64_t concurrency_rejections() const { return inner_->admission.rejections(); }
  /// With the concurrency limit in force.
  [[nodiscard]] const ControllerConfig& config() const { return inner_->config; }
  [[nodiscard]] const SharedController& inner() const { return inner_; }

  /// Stops admission and the periodic tasks, and tells every call to hang up. Queued calls stay queued.
  void shutdown() const;
  /// Waits for the calls to end and be recorded, and aborts those that outlive the grace.
  Task<CallResult<>> shutdown_calls(Duration grace) const;
  /// Each journal gets half of the budget.
  Task<Result<>> shutdown_journals(Duration budget) const;

 private:
  SharedController inner_;
};

}  // namespace kelvaron::call
