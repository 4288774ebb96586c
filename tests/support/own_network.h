#pragma once

namespace kelvaron::test {

/// See RUN_IN_OWN_NETWORK. True in the process that is inside the namespace.
[[nodiscard]] bool enter_own_network();
/// See RUN_WITH_OWN_MOUNTS.
[[nodiscard]] bool enter_own_mounts();

}  // namespace kelvaron::test

/// As the first line of a test: the rest of it, and every program that it starts, runs in a new network namespace that
/// has only loopback. All ports are free there, and nftables and the network settings can be changed without root.
///
/// A namespace holds for one thread only, and the user namespace that anyone but root needs can only be entered while
/// there is no second thread. So the test is run again as a child process, whose outcome becomes its own. The fixture
/// is built in both processes: it must leave the network alone until this line has passed.
#define RUN_IN_OWN_NETWORK() \
  if (!::kelvaron::test::enter_own_network()) return

/// The same for a mount namespace: the test may mount a tmpfs, which only it and its programs see.
#define RUN_WITH_OWN_MOUNTS() \
  if (!::kelvaron::test::enter_own_mounts()) return
