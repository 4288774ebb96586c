#include "store/journal/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvaron::store {
namespace {

namespace fs = std::filesystem;

constexpr mode_t directory_mode = 0700;
constexpr mode_t file_mode = 0600;

Result<> checked(int status) {
  if (status != 0) return fail(base::os_error());
  return {};
}

}  // namespace

std::shared_ptr<Disk> Disk::real() {
  return std::make_shared<Disk>();
}

Result<> Disk::write(int file, std::string_view bytes) {
  return base::write_all(file, bytes);
}

Result<> Disk::sync(int file) {
  return checked(::fsync(file));
}

Result<> Disk::sync_data(int file) {
  return checked(::fdatasync(file));
}

Result<> Disk::truncate(int file, uint64_t length) {
  return checked(::ftruncate(file, static_cast<off_t>(length)));
}

Result<> Disk::rename(const fs::path& from, const fs::path& to) {
  return checked(::rename(from.c_str(), to.c_str()));
}

Result<> Disk::fsync_dir(const fs::path& directory) {
  TRY_ASSIGN(const base::FileDescriptor handle, base::open_file(directory, O_RDONLY | O_DIRECTORY));
  return sync(handle.get());
}

Result<> secure_permissions(const fs::path& directory) {
  if (!path_exists(directory)) return {};
  TRY(checked(::chmod(directory.c_str(), directory_mode)));
  TRY_ASSIGN(const auto entries, list_directory(directory));
  for (const fs::path& entry : entries) {
    struct stat status{};
    TRY(checked(::lstat(entry.c_str(), &status)));
    if (S_ISREG(status.st_mode)) TRY(checked(::chmod(entry.c_str(), file_mode)));
    if (S_ISDIR(status.st_mode)) TRY(secure_permissions(entry));
  }
  return {};
}

Result<> create_private_directory(const fs::path& directory) {
  TRY(base::create_directories(directory, directory_mode));
  return secure_permissions(directory);
}

Result<base::FileDescriptor> open_private_file(const fs::path& path, int flags) {
  TRY_ASSIGN(base::FileDescriptor file, base::open_file(path, flags | O_CREAT, file_mode));
  TRY(checked(::fchmod(file.get(), file_mode)));
  return file;
}

Result<std::vector<fs::path>> list_directory(const fs::path& directory) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    paths.push_back(entry->path());
  }
  if (error) return fail(base::os_error(error.value()));
  return paths;
}

Result<uint64_t> file_length(int file) {
  struct stat status{};
  TRY(checked(::fstat(file, &status)));
  return status.st_size;
}

bool path_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace kelvaron::store
