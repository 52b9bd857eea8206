/*
 * Checks the life of an environment and a few small platform calls. Two kinds of environment
 * appear: heap ones, made by aud_env_new and ended by aud_env_delete, and a static one, handed out
 * by aud_env_setup_dapi and given back by aud_env_release once per setup. Ending one with the
 * other kind's call leaves it as it was, which the tests read from its flags, count and pointers.
 * Refusals are seen only as text on stderr, so those releases run inside a gtest capture.
 */
#include "aud_env.h"
#include "aud_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Compared for equality, newline included, so anything else written to stderr during the release
// fails the test as well.
const char kNotReleasable[] = "Error: This env cannot be cleaned up using aud_env_release!\n";

TEST(AudEnv, NewMakesWhatIsAskedFor) {
  const struct {
    int ask;
    bool log, loop;
  } cases[] = {
      {0, false, false},
      {AUD_ENV_FLAG_OWNS_LOG, true, false},
      {AUD_ENV_FLAG_OWNS_LOOP, false, true},
      {AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, true, true},
  };
  for (const auto &c : cases) {
    aud_env *env = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(c.ask, &env));
    EXPECT_EQ(c.log, env->log != nullptr);
    EXPECT_EQ(c.loop, env->loop != nullptr);
    // The whole flag word is compared: asking for 0 must give the heap and no-release bits and
    // nothing more.
    EXPECT_EQ(AUD_ENV_FLAG_HEAP | AUD_ENV_FLAG_NO_RELEASE | c.ask, env->flags);
    EXPECT_EQ(1, env->refs);
    aud_env_delete(env);
  }
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_env_new(0, nullptr));
}

TEST(AudEnv, HeapEnvironmentRefusesRelease) {
  aud_env *env = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env));
  CaptureStderr();
  aud_env_release(env);
  EXPECT_EQ(kNotReleasable, GetCapturedStderr());
  EXPECT_NE(nullptr, env->loop);  // untouched; the sanitizer would see a use after free
  // The refused release left ownership with the test, so the environment still has to be deleted
  // here.
  aud_env_delete(env);
}

TEST(AudEnv, DeleteDropsTheLoopWhileItsLoggerStillLives) {
  aud_env *env = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env));
  // The callback is a plain function pointer and cannot capture, so it reaches the environment and
  // the counter through this struct, which has to outlive the delete below.
  struct Seen {
    aud_env *env;
    int shutdowns;
  } seen{env, 0};
  // A request dropped at deletion says so in the environment's log; the
  // sanitizer build would see a freed logger here.
  ASSERT_EQ(AUD_SUCCESS, aud_event_loop_postproc_add(
                             env->loop, nullptr,
                             [](aud_event_cause_t cause, aud_event_loop *, unsigned, void *user) {
                               auto *s = static_cast<Seen *>(user);
                               if (cause == AUD_EVENT_CAUSE_SHUTDOWN) {
                                 aud_log_str(s->env->log, AUD_LOGLEVEL_DEBUG, "request dropped");
                                 ++s->shutdowns;
                               }
                             },
                             &seen));
  aud_env_delete(env);
  // Read straight after the delete, so the shutdown callback must have run before aud_env_delete
  // returned.
  EXPECT_EQ(1, seen.shutdowns);
}

TEST(AudEnv, ReleasableHeapEnvironmentCleansItsContext) {
  aud_env *env = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_new(AUD_ENV_FLAG_OWNS_LOOP, &env));
  // With this bit cleared, the single reference from aud_env_new is enough for one release to end
  // the environment and run the context cleanup.
  env->flags &= ~AUD_ENV_FLAG_NO_RELEASE;
  int cleaned = 0;
  aud_env_set_context(env, &cleaned, [](void *context) { ++*static_cast<int *>(context); });
  EXPECT_EQ(&cleaned, aud_env_get_context(env));
  aud_env_release(env);
  EXPECT_EQ(1, cleaned);
}

TEST(AudEnv, StaticEnvironmentIsReferenceCounted) {
  aud_env *first = nullptr, *second = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_setup_dapi(&first));
  EXPECT_EQ(1, aud_random32_is_initialised());
  ASSERT_EQ(AUD_SUCCESS, aud_env_setup_dapi(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(2, first->refs);
  ASSERT_NE(nullptr, first->log);
  aud_env_delete(first);  // not a heap environment: nothing happens
  EXPECT_EQ(2, first->refs);

  // Two setups gave a count of 2. This release leaves 1 and the log stays; the next reaches 0, and
  // the log pointer and its ownership flag go. The fields can still be read afterwards because
  // this environment is not on the heap.
  aud_env_release(first);
  EXPECT_NE(nullptr, first->log);
  aud_env_release(first);
  EXPECT_EQ(nullptr, first->log);
  EXPECT_EQ(0, first->flags & AUD_ENV_FLAG_OWNS_LOG);

  // One release too many is ignored and said, never counted below zero.
  CaptureStderr();
  aud_env_release(first);
  EXPECT_NE(std::string::npos, GetCapturedStderr().find("Error:"));
  EXPECT_EQ(0, first->refs);

  // Setup after the count reached 0 starts again at 1 with a log, and the release below returns
  // the shared environment to 0 for whatever runs next.
  ASSERT_EQ(AUD_SUCCESS, aud_env_setup_dapi(&first));
  EXPECT_EQ(1, first->refs);
  EXPECT_NE(nullptr, first->log);
  aud_env_release(first);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, aud_env_setup_dapi(nullptr));
}

TEST(AudPlatform, SmallServices) {
  unsigned pid = 0;
  EXPECT_EQ(AUD_SUCCESS, aud_pid_get(&pid));
  EXPECT_EQ(static_cast<unsigned>(getpid()), pid);
  EXPECT_EQ(AUD_SUCCESS, aud_pid_get(nullptr));
  EXPECT_EQ(AUD_SUCCESS, aud_sleep_ms(1));
  EXPECT_EQ(AUD_SUCCESS, aud_platform_startup());
  EXPECT_EQ(AUD_SUCCESS, aud_platform_shutdown());
  // 64 draws that are all alike would mean an unseeded or broken source.
  const uint32_t first = aud_random32();
  bool differs = false;
  for (int i = 0; i < 64 && !differs; ++i) {
    differs = aud_random32() != first;
  }
  EXPECT_TRUE(differs);
}

}  // namespace
