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
constexpr const char* outer_network_variable = "KELVARON_TEST_OUTER_NETWORK";

std::vector<std::string> command_for_this_test() {
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> command{"unshare", "--net"};
  if (geteuid() != 0) command.emplace_back("--map-root-user");
  command.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  command.push_back(fmt::format("--gtest_filter={}.{}", test.test_suite_name(), test.name()));
  return command;
}

}  // namespace

bool enter_own_network() {
  const std::string network = std::filesystem::read_symlink("/proc/self/ns/net");
  if (base::environment_variable(outer_network_variable).value_or(network) != network) {
    output_of({"ip", "link", "set", "lo", "up"});
    return true;
  }
  ChildProcess child({.command = command_for_this_test(), .environment = {{outer_network_variable, network}}});
  while (!child.exit_status()) std::this_thread::sleep_for(5ms);  // The child bounds its own waits.
  EXPECT_EQ(child.exit_status(), 0) << "the test failed in its network namespace";
  EXPECT_TRUE(child.output().contains("[  PASSED  ] 1 test."));
  return false;
}

}  // namespace kelvaron::test
