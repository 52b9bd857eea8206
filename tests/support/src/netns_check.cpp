/*
 * Treats the process as isolated only when DAVED_IN_NETNS is exactly "1".
 */
#include "netns_check.h"

#include <cstdlib>
#include <cstring>

namespace daved_test {

bool in_private_netns() {
  const char *mark = std::getenv("DAVED_IN_NETNS");
  return mark != nullptr && std::strcmp(mark, "1") == 0;
}

}  // namespace daved_test
