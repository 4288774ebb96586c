#pragma once

#include "call/controller_inner.h"

namespace kelvaron::call {

/// Gives the call's recording a download token and an expiry time. A failure is logged, and the call goes on.
Task<> register_call_recording(SharedController controller, std::string call_id);

/// The download links for the result callback; nothing when the call has no registered recording.
Task<std::optional<Json>> recording_links_for_call(SharedController controller, std::string call_id);

[[nodiscard]] Json build_recording_links(std::string_view base_url, const RecordingEntry& recording);

/// Deletes the recordings that have expired, at once and then hourly.
Task<> recordings_purge_loop(SharedController controller);

}  // namespace kelvaron::call
