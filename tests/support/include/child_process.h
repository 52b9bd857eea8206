// A program started by a test and stopped with it: SIGTERM, then reaped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

namespace daved_test {

class ChildProcess {
 public:
  // argv[0] is the program's path; no terminating null needed.
  explicit ChildProcess(std::vector<const char *> argv) {
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char **>(argv.data()), environ) != 0)
      pid_ = 0;
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Stopped with `signal` (SIGKILL: as a crash, nothing cleaned up) and reaped.
  void stop(int signal) {
    if (pid_ > 0) {
      kill(pid_, signal);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace daved_test
