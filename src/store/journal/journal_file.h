#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "store/journal/disk.h"

namespace kelvaron::store {

struct AppendError {
  base::Error cause;
  std::optional<base::Error> cut_back_failure;  ///< Set when bytes of the failed append may still be in the file.
};

/// The writing end of a file of lines. An append is all or nothing: what a failed one wrote is cut off, at once or else
/// before anything more is written, so a record that is tried again is neither doubled nor glued to a fragment.
/// The file is opened, and created with its directory, when first needed.
class JournalFile {
 public:
  enum class Sync { Later, Now };
  /// Whether the sync that follows a cut-back must succeed for the cut to count, or is only tried.
  enum class CutBackSync { Required, BestEffort };

  /// Repairs a torn tail that this writer did not make (store/journal/recovery.h).
  using Recover = Result<> (*)(Disk& disk, const std::filesystem::path& path);

  JournalFile(std::shared_ptr<Disk> disk, std::filesystem::path path, Recover recover,
              CutBackSync cut_back_sync = CutBackSync::Required)
      : disk_(std::move(disk)), path_(std::move(path)), recover_(recover), cut_back_sync_(cut_back_sync) {}

  /// Gives the offset in the file at which the lines begin.
  Result<uint64_t, AppendError> append(std::string_view lines, Sync sync);

  /// Makes every line so far durable.
  Result<> sync();

  /// Cuts off what a failed append has left, if anything.
  Result<> repair();

  void close() { file_ = {}; }

  /// Closes the file because another may take its name, which must then be made durable before lines go in.
  void close_for_replacement();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  Result<> ensure_open();
  Result<uint64_t> write_at_end(std::string_view lines, Sync sync);
  Result<> cut_back(int file);

  std::shared_ptr<Disk> disk_;
  std::filesystem::path path_;
  Recover recover_;
  CutBackSync cut_back_sync_;
  base::FileDescriptor file_;
  std::optional<uint64_t> good_length_;  // Set while bytes of a failed append may lie beyond it.
  bool name_is_durable_ = false;
};

}  // namespace kelvaron::store
