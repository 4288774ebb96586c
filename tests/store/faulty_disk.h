#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "store/journal/disk.h"

namespace kelvaron::store {

/// The real disk, with a switch for each way in which it can fail. A failing write leaves most of its bytes behind.
/// Syncs are counted rather than made.
class FaultyDisk final : public Disk {
 public:
  std::atomic<bool> fail_write = false;
  std::atomic<bool> fail_sync = false;
  std::atomic<bool> fail_truncate = false;
  std::atomic<bool> fail_rename = false;
  std::atomic<size_t> syncs = 0;
  /// A write waits while it is set, as on a hung mount.
  std::atomic<bool> hang_write = false;

  void heal() { fail_write = fail_sync = fail_truncate = fail_rename = false; }
  void unhang() {
    const std::scoped_lock locked(hang_lock_);
    hang_write = false;
    unhung_.notify_all();
  }

  Result<> write(int file, std::string_view bytes) override {
    if (hang_write) {
      std::unique_lock locked(hang_lock_);
      unhung_.wait(locked, [this] { return !hang_write; });
    }
    if (!fail_write) return Disk::write(file, bytes);
    TRY(Disk::write(file, bytes.substr(0, bytes.size() * 3 / 4)));
    return fail(base::os_error(ENOSPC));
  }
  Result<> sync(int /*file*/) override {
    ++syncs;
    return fail_sync ? broken() : Result<>();
  }
  Result<> sync_data(int file) override { return sync(file); }
  Result<> truncate(int file, uint64_t length) override {
    return fail_truncate ? broken() : Disk::truncate(file, length);
  }
  Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return fail_rename ? broken() : Disk::rename(from, to);
  }

 private:
  static Result<> broken() { return fail(base::os_error(EIO)); }

  std::mutex hang_lock_;
  std::condition_variable unhung_;
};

/// The ways in which an append can fail, and whether cutting it back fails too.
struct AppendFault {
  bool write;
  bool sync;
  bool truncate;

  void inject(FaultyDisk& disk) const {
    disk.fail_write = write;
    disk.fail_sync = sync;
    disk.fail_truncate = truncate;
  }
};

inline constexpr AppendFault append_faults[] = {
    {true, false, false}, {false, true, false}, {true, false, true}, {false, true, true}};

inline std::string contents(const std::filesystem::path& path) {
  return base::read_file(path).value_or("");
}

inline unsigned mode_of(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

}  // namespace kelvaron::store
