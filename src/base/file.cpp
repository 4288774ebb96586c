#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace kelvaron::base {

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<FileDescriptor> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!file) return fail(os_error());
  return file;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  TRY_ASSIGN(const FileDescriptor file, open_file(path, O_RDONLY));
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) return content;
    if (count > 0) {
      content.append(buffer.data(), count);
    } else if (errno != EINTR) {
      return fail(os_error());
    }
  }
}

Result<> write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(count);
    } else if (count == 0) {
      return fail(Error("the write took no byte"));  // Trying again would spin.
    } else if (errno != EINTR) {
      return fail(os_error());
    }
  }
  return {};
}

Result<> create_directories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int code = errno;
    std::error_code ignored;
    if (!std::filesystem::is_directory(partial, ignored)) return fail(os_error(code));
  }
  return {};
}

}  // namespace kelvaron::base
