#include "media/call_recordings.h"

#include "core/safe_id.h"

namespace kelvaron::media {

Result<> CallRecordings::append(std::span<const FramePair> frames) {
  Result<> outcome = write(frames);
  if (outcome) length_ += frames.size() * frame_samples;
  for (const WavFile& file : files_) {
    if (auto set = file.set_length(length_); !set && outcome) outcome = std::move(set);
  }
  return outcome;
}

Result<> CallRecordings::write(std::span<const FramePair> frames) const {
  std::array<AudioFrame, recording_file_names.size()> tracks;
  auto& [in, out, mixed] = tracks;
  for (const FramePair& pair : frames) {
    in.insert(in.end(), pair.in.begin(), pair.in.end());
    out.insert(out.end(), pair.out.begin(), pair.out.end());
  }
  mixed.resize(in.size());
  std::ranges::transform(in, out, mixed.begin(), [](int caller, int agent) { return saturate(caller + agent); });
  for (size_t i = 0; i < tracks.size(); ++i) TRY(files_[i].write(length_, tracks[i]));
  return {};
}

MediaResult<CallRecordings> open_call_recordings(const std::filesystem::path& recordings_dir,
                                                 std::string_view call_id) {
  const std::filesystem::path directory = recordings_dir / core::safe_id_or_hash(call_id);
  if (const auto made = base::create_directories(directory, 0700); !made) {
    return fail(MediaError::recording(directory, made.error()));
  }
  std::vector<WavFile> files;
  for (const std::string_view name : recording_file_names) {
    auto file = WavFile::create(directory / name);
    if (!file) return fail(MediaError::recording(directory / name, file.error()));
    files.push_back(*std::move(file));
  }
  return CallRecordings(std::move(files));
}

}  // namespace kelvaron::media
