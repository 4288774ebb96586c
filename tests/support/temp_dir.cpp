#include "support/temp_dir.h"

#include <fcntl.h>

#include "base/file.h"
#include "base/random.h"

namespace kelvaron::test {

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / ("kelvaron-test-" + base::random_hex(8))) {
  std::filesystem::create_directory(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  base::write_all(base::open_file(file, O_WRONLY | O_CREAT | O_TRUNC).value().get(), content).value();
  return file;
}

}  // namespace kelvaron::test
