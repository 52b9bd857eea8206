// Helpers for tests that open sockets. Every test program is started inside a
// private network namespace by scripts/netns-run.sh; these helpers let a test
// make sure of that before it sends anything.
#pragma once

namespace daved_test {

// True when the process runs inside the private namespace that the test
// wrapper made (the wrapper marks it in the environment).
bool in_private_netns();

}  // namespace daved_test
