#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/file.h"
#include "core/safe_id.h"
#include "httpd/handlers.h"
#include "media/call_recordings.h"
#include "runtime/blocking.h"
#include "store/timestamp.h"

namespace kelvaron::httpd {
namespace {

using runtime::Semaphore;

constexpr std::string_view not_found = "recording not found";
constexpr size_t piece_bytes = 4096;

/// What the download reads of its query.
struct RecordingQuery {
  std::optional<std::string> token;

  static OrRefusal<RecordingQuery> read(const Request& request) {
    TRY_ASSIGN(auto token, request.query("token"));
    return RecordingQuery{.token = std::move(token)};
  }
};

Result<std::string> read_piece(int file) {
  std::string piece(piece_bytes, '\0');
  const ssize_t count = TEMP_FAILURE_RETRY(read(file, piece.data(), piece.size()));
  if (count < 0) return fail(base::os_error());
  piece.resize(count);
  return piece;
}

/// A file on its way to a client. It holds its place among the downloads until the transfer ends, in any way.
class RecordingBody final : public net::BodyStream {
 public:
  /// Blocks.
  RecordingBody(base::FileDescriptor file, Semaphore::Permit permit)
      : file_(std::make_shared<base::FileDescriptor>(std::move(file))), permit_(std::move(permit)) {
    if (struct stat status{}; fstat(file_->get(), &status) == 0) size_ = status.st_size;
  }

  [[nodiscard]] std::optional<uint64_t> size() const override { return size_; }

  Task<Result<std::string>> next() override {
    return runtime::run_blocking([file = file_] { return read_piece(file->get()); });
  }

 private:
  std::shared_ptr<base::FileDescriptor> file_;  // Shared with a read that outlives the transfer.
  Semaphore::Permit permit_;
  std::optional<uint64_t> size_;
};

/// The name on disk of "in" or "in.wav", and so on.
std::optional<std::string_view> file_on_disk(const std::string& name) {
  for (const std::string_view file : media::recording_file_names) {
    if (file == name || file == name + ".wav") return file;
  }
  return std::nullopt;
}

Task<OrRefusal<void>> check_access(AppState state, std::string call_id, std::optional<std::string> token) {
  const auto entry = (co_await state.controller->get_recording(std::move(call_id))).value_or(std::nullopt);
  if (!entry) co_return refuse(404, not_found);
  if (!token || !base::constant_time_equals(*token, entry->token)) co_return refuse(403, "invalid or missing token");
  if (store::now_timestamp() >= entry->expires_at) co_return refuse(410, "recording expired");
  co_return {};
}

/// Blocks.
OrRefusal<> start_download(const std::filesystem::path& path, const Semaphore& downloads) {
  if (std::error_code error; !std::filesystem::is_regular_file(path, error)) return refuse(404, not_found);
  auto permit = downloads.try_acquire();
  if (!permit) return refuse(503, "recording downloads at capacity, retry later");
  auto file = base::open_file(path, O_RDONLY);
  if (!file) return refuse(404, "recording file not found");
  return Response{.headers = {{"Content-Type", "audio/wav"}},
                  .stream = std::make_unique<RecordingBody>(std::move(*file), std::move(*permit))};
}

}  // namespace

Task<OrRefusal<>> download_recording(AppState state, Request request) {
  CO_TRY_ASSIGN(RecordingQuery query, RecordingQuery::read(request));
  const std::string& call_id = request.parameters[0];
  const auto file = file_on_disk(request.parameters[1]);
  if (!file || call_id.empty()) co_return refuse(404, not_found);
  CO_TRY(co_await check_access(state, call_id, std::move(query.token)));

  const auto& directory = state.controller->config().recordings_dir;
  if (!directory) co_return refuse(404, not_found);
  // Nothing that the client wrote is used as a path as it stands.
  const std::filesystem::path path = *directory / core::safe_id_or_hash(call_id) / *file;
  co_return co_await runtime::run_blocking(
      [path, downloads = state.recording_downloads] { return start_download(path, downloads); });
}

}  // namespace kelvaron::httpd
