#include "support/own_network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "base/time.h"
#include "support/child_process.h"

namespace kelvaron::test {
namespace {

/// Tells the child which namespace it must have left.
constexpr const char* outer_namespace_variable = "KELVARON_TEST_OUTER_NAMESPACE";

std::vector<std::string> command_for_this_test(const char* unshare_option) {
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> command{"unshare", unshare_option};
  if (geteuid() != 0) command.emplace_back("--map-root-user");
  command.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  command.push_back(fmt::format("--gtest_filter={}.{}", test.test_suite_name(), test.name()));
  return command;
}

bool enter_own_namespace(const char* link, const char* unshare_option) {
  const std::string current = std::filesystem::read_symlink(link);
  if (base::environment_variable(outer_namespace_variable).value_or(current) != current) return true;
  ChildProcess child(
      {.command = command_for_this_test(unshare_option), .environment = {{outer_namespace_variable, current}}});
  while (!child.exit_status()) std::this_thread::sleep_for(5ms);  // The child bounds its own waits.
  EXPECT_EQ(child.exit_status(), 0) << "the test failed in its own namespace";
  EXPECT_TRUE(child.output().contains("[  PASSED  ] 1 test."));
  return false;
}

}  // namespace

bool enter_own_network() {
  if (!enter_own_namespace("/proc/self/ns/net", "--net")) return false;
  output_of({"ip", "link", "set", "lo", "up"});
  return true;
}

bool enter_own_mounts() {
  return enter_own_namespace("/proc/self/ns/mnt", "--mount");
}

}  // namespace kelvaron::test
