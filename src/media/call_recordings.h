#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "media/audio_frame.h"
#include "media/media_error.h"
#include "media/wav_file.h"

namespace kelvaron::media {

/// What the caller said, what the caller heard, and both together.
inline constexpr std::array<std::string_view, 3> recording_file_names{"in.wav", "out.wav", "mixed.wav"};

/// One frame period of a call.
struct FramePair {
  FixedFrame in;
  FixedFrame out;
};

/// The three files of one call, which always have the same length. Every call blocks.
class CallRecordings {
 public:
  /// In the order of recording_file_names.
  explicit CallRecordings(std::vector<WavFile> files) : files_(std::move(files)) {}

  /// Adds the frames to all the files, or to none. The files are valid afterwards in both cases, so a crash costs
  /// no more than what was still queued.
  [[nodiscard]] Result<> append(std::span<const FramePair> frames);

 private:
  [[nodiscard]] Result<> write(std::span<const FramePair> frames) const;

  std::vector<WavFile> files_;
  size_t length_ = 0;  // In samples.
};

/// Creates the call's directory, for the daemon's user alone, and its files. The peer chooses the id of an inbound
/// call, so a recording that exists is an error and stays as it is.
[[nodiscard]] MediaResult<CallRecordings> open_call_recordings(const std::filesystem::path& recordings_dir,
                                                               std::string_view call_id);

}  // namespace kelvaron::media
