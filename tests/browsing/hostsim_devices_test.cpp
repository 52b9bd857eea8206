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

#include "aud_env.h"
#include "daved_runtime.h"
#include "db_browse.h"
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

  aud_env *env = nullptr;
  ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env), AUD_SUCCESS);
  daved_runtime *runtime = nullptr;
  ASSERT_EQ(daved_runtime_new(env, &runtime), AUD_SUCCESS);
  db_browse_config config;
  db_browse_config_init_defaults(&config);
  db_browse *browse = nullptr;
  ASSERT_EQ(db_browse_new(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
  daved_id64 maker{};
  ASSERT_TRUE(daved_id64_from_dnssd_text(&maker, "KestovAu"));
  ASSERT_EQ(db_browse_set_id64_filter(browse, &maker), AUD_SUCCESS);
  ASSERT_EQ(db_browse_start_config(browse, &config), AUD_SUCCESS);
  db_browse_network *net = db_browse_get_network(browse);
  auto listed = [&](const char *name) { return db_browse_network_find_device(net, name) != nullptr; };

  EXPECT_TRUE(daved_test::step_until(
      runtime, [&] { return listed("sim-sferon-1") && listed("sim-dravel-1") && listed("sim-octrel-1"); },
      30000));
  EXPECT_EQ(db_browse_network_get_num_devices(net), 3u) << "the other maker's device is filtered out";

  ASSERT_TRUE(command("vanish sim-dravel-1"));
  EXPECT_TRUE(daved_test::step_until(
      runtime, [&] { return !listed("sim-dravel-1"); }, 30000));
  ASSERT_TRUE(command("return sim-dravel-1"));
  ASSERT_TRUE(command("add octrel"));
  EXPECT_TRUE(daved_test::step_until(
      runtime, [&] { return listed("sim-dravel-1") && listed("sim-octrel-2"); }, 30000));

  db_browse_delete(browse);
  daved_runtime_delete(runtime);
  aud_env_delete(env);
}

}  // namespace
#endif
