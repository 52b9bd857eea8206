// The CPU time of the multicast DNS engine's thread of this process, found
// by its name ("mdns-engine"), in nanoseconds; 0 when it is not running.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

inline int64_t engine_thread_cpu_ns() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  int64_t ns = 0;
  while (dirent *e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::ifstream(task + "/comm") >> comm;
    if (comm == "mdns-engine") {
      std::ifstream(task + "/schedstat") >> ns;
    }
  }
  closedir(dir);
  return ns;
}
