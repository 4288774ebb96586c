#include "support/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/file.h"
#include "base/text.h"
#include "support/runtime_test.h"

namespace kelvaron::test {
namespace {

std::string locate(const std::string& program) {
  const std::string path = base::environment_variable("PATH").value_or("") + ":/usr/sbin:/sbin";
  for (const std::string_view directory : base::split(path, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(directory) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(program + " is not installed");
}

std::vector<std::string> changed_environment(const ChildProcess::Options& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!options.environment.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string_view tail(std::string_view text) {
  return text.substr(text.size() - std::min<size_t>(text.size(), 20'000));
}

}  // namespace

ChildProcess::ChildProcess(Options options) : name_(options.command.at(0)) {
  const std::string program = locate(name_);
  const std::filesystem::path directory = options.directory.empty() ? files_.path() : options.directory;
  std::vector<std::string> environment = changed_environment(options);
  const std::vector<char*> argv = null_terminated(options.command);
  const std::vector<char*> envp = null_terminated(environment);
  const std::array streams{base::open_file("/dev/null", O_RDONLY).value(),
                           base::open_file(files_.path() / "stdout", O_WRONLY | O_CREAT | O_APPEND).value(),
                           base::open_file(files_.path() / "stderr", O_WRONLY | O_CREAT | O_APPEND).value()};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(base::os_error_text());
  if (pid_ > 0) return;

  // Other threads may hold any lock, so from here on only system calls. A group of its own lets the destructor end
  // the program's children too.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < 3; ++i) dup2(streams[i].get(), i);
  close_range(3, ~0U, 0);
  if (chdir(directory.c_str()) == 0) execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

ChildProcess::~ChildProcess() {
  if (!exit_status()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    fmt::print("The output of {}:\n{}\n{}\n", name_, tail(output()), tail(error_output()));
  }
}

void ChildProcess::signal(int number) const {
  if (!status_) kill(pid_, number);
}

std::optional<int> ChildProcess::exit_status() {
  if (int status = 0; !status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

int ChildProcess::wait() {
  if (!eventually([this] { return exit_status().has_value(); })) throw std::runtime_error(name_ + " did not end");
  return *status_;
}

std::string ChildProcess::output() const {
  return base::read_file(files_.path() / "stdout").value();
}

std::string ChildProcess::error_output() const {
  return base::read_file(files_.path() / "stderr").value();
}

bool ChildProcess::wait_for_output(std::string_view text) {
  const auto printed = [&] { return output().contains(text) || error_output().contains(text); };
  return eventually([&] { return exit_status() || printed(); }) && printed();
}

std::string output_of(std::vector<std::string> command) {
  ChildProcess process({.command = command});
  if (process.wait() != 0) throw std::runtime_error(fmt::format("{} failed", fmt::join(command, " ")));
  return process.output();
}

}  // namespace kelvaron::test
