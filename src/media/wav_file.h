#pragma once

#include <filesystem>
#include <span>

#include "base/file.h"

namespace kelvaron::media {

/// A WAV file of 8 kHz mono 16-bit PCM that is being written. Every call blocks.
class WavFile {
 public:
  /// Fails when the file exists.
  static Result<WavFile> create(const std::filesystem::path& path);

  /// Writes audio from the sample at `position` on. Players see it once set_length takes it in.
  [[nodiscard]] Result<> write(size_t position, std::span<const int16_t> samples) const;

  /// Makes the file a valid one of exactly that many samples. It needs no more room on the disk.
  [[nodiscard]] Result<> set_length(size_t samples) const;

 private:
  explicit WavFile(base::FileDescriptor file) : file_(std::move(file)) {}

  [[nodiscard]] Result<> write_bytes(size_t offset, std::span<const std::byte> bytes) const;

  base::FileDescriptor file_;
};

}  // namespace kelvaron::media
