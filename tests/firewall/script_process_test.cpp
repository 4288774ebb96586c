#include "firewall/script_process.h"

#include <csignal>

#include "base/file.h"
#include "support/runtime_test.h"
#include "support/temp_dir.h"

namespace kelvaron::firewall {
namespace {

class ScriptProcess : public test::RuntimeTest {
 protected:
  std::filesystem::path program(const std::string& body) const {
    const auto path = directory_.write("program", "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  test::TempDir directory_;
};

TEST_F(ScriptProcess, TheExitStatusDecidesAndStandardErrorExplains) {
  const std::pair<const char*, const char*> cases[] = {
      {"[ \"$*\" = '-f -' ] && tee /dev/stderr", "success"},  // Fills both output pipes before it has read all.
      {"cat; printf ' bad \\377\\n' >&2; exit 1", "CommandFailed(\"bad \uFFFD\")"},
      {"cat; kill -9 $$", "CommandFailed(\"\")"},
      {"exit 0", "CommandFailed(\"failed to write stdin: Broken pipe (os error 32)\")"},
  };
  for (const auto& [body, expected] : cases) {
    const auto outcome = run(run_script_process(program(body), std::string(2'000'000, 'x')));
    EXPECT_EQ(outcome ? "success" : outcome.error().debug_text(), expected);
  }
  EXPECT_EQ(run(run_script_process("/", "")).error().to_string(),
            "nft executable not found or inaccessible: /: Permission denied (os error 13)");
}

TEST_F(ScriptProcess, AnAbandonedRunIsKilledAndReaped) {
  const auto pid_file = directory_.path() / "pid";
  const auto task = start(run_script_process(program(fmt::format("echo $$ >{}; exec sleep 600", pid_file)), "\n"));
  ASSERT_TRUE(test::eventually([&] { return base::read_file(pid_file).value_or("").ends_with('\n'); }));
  task.abort();
  EXPECT_TRUE(test::eventually([pid = std::stoi(*base::read_file(pid_file))] { return kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace kelvaron::firewall
