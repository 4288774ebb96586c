#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace kelvaron::store {

/// The system calls on which a journal's durability rests. Tests derive from it to make them fail.
class Disk {
 public:
  static std::shared_ptr<Disk> real();

  virtual ~Disk() = default;

  virtual Result<> write(int file, std::string_view bytes);
  virtual Result<> sync(int file);
  /// The contents and the length only: enough for an append.
  virtual Result<> sync_data(int file);
  virtual Result<> truncate(int file, uint64_t length);
  virtual Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to);

  /// Makes the names in a directory durable.
  Result<> fsync_dir(const std::filesystem::path& directory);
};

/// Sets a directory and those below it to mode 0700, and their files to 0600. A missing directory is no error.
[[nodiscard]] Result<> secure_permissions(const std::filesystem::path& directory);

/// Creates the directory with its parents, and secures what it holds.
[[nodiscard]] Result<> create_private_directory(const std::filesystem::path& directory);

/// Opens or creates the file, and leaves it with mode 0600 whatever it had.
[[nodiscard]] Result<base::FileDescriptor> open_private_file(const std::filesystem::path& path, int flags);

[[nodiscard]] Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& directory);
[[nodiscard]] Result<uint64_t> file_length(int file);

/// False also when the file system cannot tell.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace kelvaron::store
