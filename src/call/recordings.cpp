#include "call/recordings.h"

#include "base/random.h"
#include "call/controller.h"
#include "call/log_targets.h"
#include "call/maintenance.h"
#include "core/safe_id.h"
#include "runtime/blocking.h"
#include "store/timestamp.h"

namespace kelvaron::call {
namespace {

constexpr size_t token_bytes = 16;

Task<CallResult<std::optional<RecordingEntry>>> find_recording(SharedController controller, std::string call_id) {
  co_return co_await controller->control_actor.request(&ControlRegistry::get_recording, std::move(call_id));
}

Result<> remove_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (error) return fail(base::os_error(error.value()));
  return {};
}

Task<> purge_recording(SharedController controller, std::string call_id) {
  const std::filesystem::path directory = *controller->config.recordings_dir / core::safe_id_or_hash(call_id);
  if (const auto removed = co_await runtime::run_blocking([directory] { return remove_directory(directory); });
      !removed) {
    LOG_WARN(controller_log, "recordings purge: remove_dir_all failed", {"call_id", call_id},
             {"error", removed.error()});
  }
  if (const auto deleted = co_await controller->bookkeeping_db.delete_recording(call_id); !deleted) {
    LOG_WARN(controller_log, "recordings purge: delete_recording failed", {"call_id", call_id},
             {"error", deleted.error()});
    co_return;  // The entry stays, so the next purge tries again.
  }
  if (const auto forgotten = co_await controller->control_actor.request(&ControlRegistry::delete_recording, call_id);
      !forgotten) {
    LOG_WARN(controller_log, "recordings purge: delete_recording in projection failed", {"call_id", call_id},
             {"error", forgotten.error()});
    controller->fail_closed();
  }
}

}  // namespace

Task<> register_call_recording(SharedController controller, std::string call_id) {
  const RecordingEntry entry{call_id, base::random_hex(token_bytes),
                             store::timestamp_after(controller->config.recording_retention)};
  const auto stored = co_await controller->bookkeeping_db.upsert_recording(
      {call_id, entry.token, entry.expires_at, store::now_timestamp()});
  if (!stored) {
    LOG_WARN(controller_log, "insert recording row failed", {"call_id", call_id}, {"error", stored.error()});
    co_return;
  }
  const auto registered = co_await controller->control_actor.request(&ControlRegistry::upsert_recording, entry);
  if (registered) co_return;
  LOG_WARN(controller_log, "projection upsert recording failed", {"call_id", call_id}, {"error", registered.error()});
  if (const auto deleted = co_await controller->bookkeeping_db.delete_recording(call_id); !deleted) {
    LOG_WARN(controller_log, "best-effort delete of recording row failed", {"call_id", call_id},
             {"error", deleted.error()});
  }
}

Task<std::optional<Json>> recording_links_for_call(SharedController controller, std::string call_id) {
  const auto entry = (co_await find_recording(controller, std::move(call_id))).value_or(std::nullopt);
  if (!entry) co_return std::nullopt;
  co_return std::optional(build_recording_links(controller->config.recording_base_url, *entry));
}

Json build_recording_links(std::string_view base_url, const RecordingEntry& recording) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  Json links = {{"expires_at", recording.expires_at}};
  for (const char* channel : {"mixed", "in", "out"}) {
    links["urls"][channel] = fmt::format("{}/recordings/{}/{}.wav?token={}", base_url,
                                         core::encode_path_component(recording.call_id), channel, recording.token);
  }
  return links;
}

Task<> recordings_purge_loop(SharedController controller) {
  runtime::Interval interval(runtime::now(), 1h);
  while (co_await stop_or_tick(controller->tasks_signal, interval)) {
    const auto expired =
        co_await controller->control_actor.request(&ControlRegistry::list_expired_recordings, store::now_timestamp());
    if (!expired) {
      LOG_WARN(controller_log, "recordings purge: list_expired_recordings failed", {"error", expired.error()});
      continue;
    }
    for (const std::string& call_id : *expired) co_await purge_recording(controller, call_id);
  }
}

Task<CallResult<std::optional<RecordingEntry>>> CallController::get_recording(std::string call_id) const {
  return find_recording(inner_, std::move(call_id));
}

}  // namespace kelvaron::call
