// daved-hostsim's simulated devices as a new user meets them: --all runs one
// device of each kind and one of another maker, a browse with the
// application's settings finds the maker's three by name, and the commands on
// standard input take a device off the network and bring it back.
#include <gtest/gtest.h>

#ifdef DAVED_HOSTSIM_PROGRAM
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "browse_fixtures.h"
#include "stack_stepper.h"

extern char **environ;

namespace {

TEST(HostsimDevices, AllRunsOneOfEachKindAndTheCommandsMoveThem) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const char *argv[] = {DAVED_HOSTSIM_PROGRAM, "--all", "--manager-port", "18850", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      close(fd);
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{pid, in[1]};
  auto command = [&](const std::string &line) {
    const std::string text = line + "\n";
    return write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  daved_test::AppBrowse app;
  ASSERT_TRUE(app.ok);
  ASSERT_TRUE(app.start());
  db_browse_network *net = app.network();
  auto listed = [&](const char *name) { return app.find(name) != nullptr; };

  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return listed("sim-sferon-1") && listed("sim-dravel-1") && listed("sim-octrel-1"); },
      30000));
  EXPECT_EQ(db_browse_network_get_num_devices(net), 3u) << "the other maker's device is filtered out";

  ASSERT_TRUE(command("vanish sim-dravel-1"));
  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return !listed("sim-dravel-1"); }, 30000));
  ASSERT_TRUE(command("return sim-dravel-1"));
  ASSERT_TRUE(command("add octrel"));
  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return listed("sim-dravel-1") && listed("sim-octrel-2"); }, 30000));
}

}  // namespace
#endif
