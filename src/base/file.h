#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

// These calls block. A task hands them to runtime::run_blocking.

namespace kelvaron::base {

/// Owns a descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  ~FileDescriptor();

  explicit operator bool() const { return descriptor_ >= 0; }
  [[nodiscard]] int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_ = -1;
};

/// open(2), always with O_CLOEXEC.
[[nodiscard]] Result<FileDescriptor> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// Writes all the bytes, going on after short writes and interruptions.
[[nodiscard]] Result<> write_all(int descriptor, std::string_view bytes);

/// Creates the directory and its missing parents with `mode`; what exists stays as it is. The empty path is the
/// working directory.
[[nodiscard]] Result<> create_directories(const std::filesystem::path& path, mode_t mode);

}  // namespace kelvaron::base
