#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvaron::test {

/// A program that a test runs. It is killed when this goes, or when the thread that started it dies; what it printed
/// is shown if the test has failed.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> command;  ///< The program is looked for in PATH and the sbin directories.
    std::map<std::string, std::optional<std::string>> environment;  ///< Changes to ours; an absent value unsets.
    std::filesystem::path directory;                                ///< Empty: a temporary one.
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int number) const;

  /// The exit status, or 128 plus the signal that ended it; nothing while it runs.
  std::optional<int> exit_status();
  int wait();

  /// What it has printed so far.
  [[nodiscard]] std::string output() const;
  [[nodiscard]] std::string error_output() const;

  /// Waits for a text on either stream. False if the process ends without printing it.
  [[nodiscard]] bool wait_for_output(std::string_view text);

 private:
  std::string name_;
  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs a command that must succeed, and returns what it printed.
std::string output_of(std::vector<std::string> command);

}  // namespace kelvaron::test
