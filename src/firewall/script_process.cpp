#include "firewall/script_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime/blocking.h"

// Starting a process holds its thread until the program is loaded, so the whole run takes place on the blocking pool.

namespace kelvaron::firewall {
namespace {

using base::FileDescriptor;

struct Pipe {
  static Result<Pipe> open() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(base::os_error());
    return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  }

  FileDescriptor reading;
  FileDescriptor writing;
};

FirewallError start_error(const std::filesystem::path& program, const base::Error& cause) {
  return FirewallError::nft_not_found(fmt::format("{}: {}", program, cause));
}

FirewallError process_error() {
  return FirewallError::command_failed("process error: " + base::os_error_text());
}

bool is_transient(int error) {
  return error == EINTR || error == EAGAIN;
}

/// A child with pipes for its three streams. It is killed and reaped when destroyed before it has been waited for.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  Result<> start(const std::filesystem::path& program);

  /// Writes the script while reading both outputs to their ends, then waits for the exit. Gives up when the other end
  /// of the pipe `abandoned` is closed.
  FirewallResult<> run(std::string_view script, const FileDescriptor& abandoned);

 private:
  FirewallResult<> write_some(std::string_view& script);
  static FirewallResult<> read_some(FileDescriptor& stream, std::string* kept);
  std::optional<int> reap();

  pid_t id_ = 0;
  FileDescriptor input_;
  FileDescriptor output_;
  FileDescriptor errors_;
};

Child::~Child() {
  if (id_ == 0) return;
  ::kill(id_, SIGKILL);
  reap();
}

Result<> Child::start(const std::filesystem::path& program) {
  TRY_ASSIGN(Pipe input, Pipe::open());
  TRY_ASSIGN(Pipe output, Pipe::open());
  TRY_ASSIGN(Pipe errors, Pipe::open());
  if (::fcntl(input.writing.get(), F_SETFL, O_NONBLOCK) != 0) return fail(base::os_error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const base::ScopeGuard release([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_adddup2(&actions, input.reading.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.writing.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.writing.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);  // Not every library sets close-on-exec.

  const std::array<const char*, 4> arguments{program.c_str(), "-f", "-", nullptr};
  pid_t id = 0;
  const int error =
      ::posix_spawn(&id, program.c_str(), &actions, nullptr, const_cast<char* const*>(arguments.data()), environ);
  if (error != 0) return fail(base::os_error(error));
  id_ = id;
  input_ = std::move(input.writing);
  output_ = std::move(output.reading);
  errors_ = std::move(errors.reading);
  return {};
}

FirewallResult<> Child::run(std::string_view script, const FileDescriptor& abandoned) {
  std::string error_text;
  while (input_ || output_ || errors_) {
    std::array<pollfd, 4> waits{{{abandoned.get(), POLLIN, 0},
                                 {input_.get(), POLLOUT, 0},
                                 {output_.get(), POLLIN, 0},
                                 {errors_.get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0 && !is_transient(errno)) return fail(process_error());
    if (waits[0].revents != 0) return fail(FirewallError::command_failed("abandoned"));
    if (waits[1].revents != 0) TRY(write_some(script));
    if (waits[2].revents != 0) TRY(read_some(output_, nullptr));
    if (waits[3].revents != 0) TRY(read_some(errors_, &error_text));
  }
  const std::optional<int> status = reap();
  if (!status) return fail(process_error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return fail(FirewallError::command_failed(base::trim(base::to_valid_utf8(error_text))));
}

FirewallResult<> Child::write_some(std::string_view& script) {
  const ssize_t written = ::write(input_.get(), script.data(), script.size());
  if (written < 0 && is_transient(errno)) return {};
  if (written < 0) return fail(FirewallError::command_failed("failed to write stdin: " + base::os_error_text()));
  script.remove_prefix(written);
  if (script.empty()) input_ = {};
  return {};
}

FirewallResult<> Child::read_some(FileDescriptor& stream, std::string* kept) {
  std::array<char, 4096> buffer;
  const ssize_t size = ::read(stream.get(), buffer.data(), buffer.size());
  if (size < 0 && !is_transient(errno)) return fail(process_error());
  if (size == 0) stream = {};
  if (size > 0 && kept != nullptr) kept->append(buffer.data(), size);
  return {};
}

std::optional<int> Child::reap() {
  const pid_t id = std::exchange(id_, 0);
  int status = 0;
  while (::waitpid(id, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

FirewallResult<> run_child(const std::filesystem::path& program, std::string_view script,
                           const FileDescriptor& abandoned) {
  Child child;
  if (const auto started = child.start(program); !started) return fail(start_error(program, started.error()));
  return child.run(script, abandoned);
}

}  // namespace

// The writing end of `lifeline` goes with this task, which the pool's thread sees as a hang-up.
Task<FirewallResult<>> run_script_process(std::filesystem::path program, std::string script) {
  auto lifeline = Pipe::open();
  if (!lifeline) co_return fail(start_error(program, lifeline.error()));
  co_return co_await runtime::run_blocking(
      [program = std::move(program), script = std::move(script), abandoned = std::move(lifeline->reading)] {
        return run_child(program, script, abandoned);
      });
}

}  // namespace kelvaron::firewall
