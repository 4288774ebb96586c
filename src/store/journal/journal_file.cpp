#include "store/journal/journal_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvaron::store {
namespace {

bool ends_in_line_feed(int file, uint64_t length) {
  char last = 0;
  return ::pread(file, &last, 1, static_cast<off_t>(length - 1)) == 1 && last == '\n';
}

}  // namespace

Result<uint64_t, AppendError> JournalFile::append(std::string_view lines, Sync sync) {
  auto written = write_at_end(lines, sync);
  if (written) return *written;
  AppendError error{std::move(written).error()};
  if (file_ && good_length_) {
    if (auto cut = cut_back(file_.get()); !cut) {
      error.cut_back_failure = std::move(cut).error();
      close();
    }
  }
  return fail(std::move(error));
}

Result<> JournalFile::sync() {
  TRY(ensure_open());
  return disk_->sync(file_.get());
}

Result<> JournalFile::repair() {
  if (good_length_ && !path_exists(path_)) good_length_.reset();
  if (!good_length_) return {};
  TRY_ASSIGN(const base::FileDescriptor file, base::open_file(path_, O_WRONLY));
  return cut_back(file.get());
}

void JournalFile::close_for_replacement() {
  close();
  name_is_durable_ = false;
}

Result<> JournalFile::ensure_open() {
  if (file_) return {};
  if (!path_exists(path_)) TRY(create_private_directory(path_.parent_path()));
  TRY(repair());
  TRY_ASSIGN(base::FileDescriptor file, open_private_file(path_, O_RDWR | O_APPEND));
  TRY_ASSIGN(const uint64_t length, file_length(file.get()));
  if (length > 0 && !ends_in_line_feed(file.get(), length)) TRY(recover_(*disk_, path_));
  if (length == 0 || !name_is_durable_) {
    TRY(disk_->sync(file.get()));
    TRY(disk_->fsync_dir(path_.parent_path()));
    name_is_durable_ = true;
  }
  file_ = std::move(file);
  return {};
}

Result<uint64_t> JournalFile::write_at_end(std::string_view lines, Sync sync) {
  TRY(ensure_open());
  TRY_ASSIGN(good_length_, file_length(file_.get()));
  TRY(disk_->write(file_.get(), lines));
  if (sync == Sync::Now) TRY(disk_->sync_data(file_.get()));
  return *std::exchange(good_length_, std::nullopt);
}

Result<> JournalFile::cut_back(int file) {
  Result<> cut = [&]() -> Result<> {
    TRY_ASSIGN(const uint64_t length, file_length(file));
    if (length > *good_length_) TRY(disk_->truncate(file, *good_length_));
    return {};
  }();
  if (cut_back_sync_ == CutBackSync::BestEffort) {
    std::ignore = disk_->sync_data(file);
  } else if (cut) {
    cut = disk_->sync(file);
  }
  if (cut) good_length_.reset();
  return cut;
}

}  // namespace kelvaron::store
