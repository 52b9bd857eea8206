// The Daved API instance: creation and teardown, the wiring of its parts,
// the blocking step, and the application's own sequence without any network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_event_timer.h"
#include "aud_interface.h"
#include "dapi.h"
#include "dapi_core.h"
#include "dapi_utils.h"
#include "daved_runtime.h"
#include "stack_stepper.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the monotonic clock, so a change of the system's wall time cannot skew the limits tests
// put on the result; 250 ms comes back as 0.25.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives each test its own instance. When the assertion in SetUp fails, googletest skips the test
// body but still runs TearDown, which then passes null to dapi_delete; the creation tests below
// cover that call.
class Dapi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS); }
  void TearDown() override { dapi_delete(api_); }
  // Timers, sockets and deferred work registered on this loop are served by dapi_utils_step on the
  // same instance's runtime. That is how the step tests observe what one step does.
  aud_event_loop *loop() { return static_cast<aud_event_loop *>(dapi_get_env(api_)->loop); }

  // Lives until the fixture is destroyed, which is after TearDown has deleted the instance.
  daved_test::ClockOffsetGuard clock_guard_;
  dapi *api_ = nullptr;
};

// A missing output pointer is refused with an error code, while the getters answer a null instance
// with null and deletion accepts it silently.
TEST(DapiCreation, NullArgumentsAndNullInstance) {
  EXPECT_EQ(dapi_new_config(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dapi_new(nullptr), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(dapi_get_env(nullptr), nullptr);
  EXPECT_EQ(dapi_get_runtime(nullptr), nullptr);
  EXPECT_EQ(dapi_get_domain_handler(nullptr), nullptr);
  dapi_delete(nullptr);
}

TEST(DapiCreation, InstancesComeAndGoOneAfterAnother) {
  // Each instance holds one reference on the static environment while it lives.
  aud_env *shared = nullptr;
  // This call takes a reference of the test's own. It keeps the static environment alive, so its
  // count can still be read after both instances are gone.
  ASSERT_EQ(aud_env_setup_dapi(&shared), AUD_SUCCESS);
  // Read after the test's own reference was taken, so later checks are relative to it: a base of 1
  // becomes 3 with two instances and falls back to 1.
  const int base = shared->refs;
  dapi *a = nullptr, *b = nullptr;
  ASSERT_EQ(dapi_new(&a), AUD_SUCCESS);
  ASSERT_EQ(dapi_new(&b), AUD_SUCCESS);
  EXPECT_EQ(shared->refs, base + 2);
  // The counted environment is shared, but each instance also has a private one, different from
  // its neighbour's and from the shared one.
  EXPECT_NE(dapi_get_env(a), dapi_get_env(b));
  EXPECT_NE(dapi_get_env(a), shared);
  dapi_delete(a);
  dapi_delete(b);
  EXPECT_EQ(shared->refs, base);
  aud_env_release(shared);
  ddh_config ddh = {0};
  // An all-zero handler configuration is accepted. The variable a still holds the deleted instance
  // here and is overwritten by the next creation.
  dapi_config config = {&ddh};
  ASSERT_EQ(dapi_new_config(&config, &a), AUD_SUCCESS);
  dapi_delete(a);
}

TEST_F(Dapi, NewInstanceIsAdHocAndUnconnected) {
  ASSERT_NE(dapi_get_env(api_), nullptr);
  ASSERT_NE(dapi_get_runtime(api_), nullptr);
  daved_domain_handler *h = dapi_get_domain_handler(api_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(daved_domain_handler_get_state(h), DDH_STATE_NO_DDM);
  // Even without a Domain Manager the list is not empty: the ad hoc domain is its single entry and
  // also the current one, so callers need no special case for having no domain.
  ASSERT_EQ(daved_domain_handler_num_available_domains(h), 1u);
  EXPECT_EQ(daved_domain_handler_available_domain_at(h, 0)->info.id, DAVED_DOMAIN_ID_ADHOC);
  daved_domain_info current = daved_domain_handler_get_current_domain(h);
  EXPECT_EQ(current.id, DAVED_DOMAIN_ID_ADHOC);
  EXPECT_TRUE(daved_domain_uuid_is_adhoc(&current.uuid));
  EXPECT_STREQ(current.name, "");
  EXPECT_EQ(daved_domain_handler_get_domain_policy(h), 5u);
  // The answer depends on the number passed: 28 is refused while 3 and 40 are granted in the same
  // state.
  EXPECT_EQ(daved_domain_handler_has_write_permission(h, 28), 0);
  EXPECT_EQ(daved_domain_handler_has_write_permission(h, 3), 1);
  EXPECT_EQ(daved_domain_handler_has_write_permission(h, 40), 1);
  const uint8_t packet[8] = {0, 8, 0, 1, 0x10, 0, 2, 0};
  EXPECT_EQ(daved_domain_handler_send_message(h, packet, sizeof packet), AUD_ERR_INVALIDSTATE);
  aud_sockaddr addr;
  // The address lookup reports the missing connection with a code of its own, whereas the calls
  // around it return AUD_ERR_INVALIDSTATE. Callers that test for one code will miss the other.
  EXPECT_EQ(daved_domain_handler_get_domain_address(h, 1, &addr), AUD_ERR_NOTCONN);
  const char *identity = nullptr;
  EXPECT_EQ(daved_domain_handler_get_identity(h, &identity), AUD_ERR_INVALIDSTATE);
  // The identifier was just read from this handler, so the refusal comes from the unconnected
  // state and not from an unknown domain.
  EXPECT_EQ(daved_domain_handler_set_current_domain_by_uuid(h, current.uuid), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(daved_domain_handler_identify(h), AUD_ERR_INVALIDSTATE);
}

// Ignores its event: the test below only reads component state, but still registers an event
// function.
void component_event(dapi_component *, const dapi_component_event *) {}

TEST_F(Dapi, FirstComponentGetsIdTwoAndTheAdHocDomain) {
  // The core is obtained from the instance's environment and goes away with it, so the test does
  // not delete it.
  dapi_core *core = aud_env_get_dapi_core(dapi_get_env(api_));
  ASSERT_NE(core, nullptr);
  dapi_component *c = dapi_component_new(core, nullptr, component_event, nullptr);
  ASSERT_NE(c, nullptr);
  // Component ids start at 2 here, and the next component gets 3 while the first still exists.
  EXPECT_EQ(dapi_component_get_id(c), 2);
  EXPECT_EQ(dapi_component_get_dapi_environment(c), 2);
  EXPECT_EQ(dapi_component_get_ddm_connection_state(c), 1u);
  daved_domain_uuid uuid = dapi_component_get_domain_uuid(c);
  EXPECT_TRUE(daved_domain_uuid_is_adhoc(&uuid));
  // The low 29 bits are set, bits 0 to 28.
  EXPECT_EQ(dapi_component_get_domain_access_policy(c), 0x1fffffffu);
  EXPECT_EQ(dapi_component_get_domain_policy(c), 5u);
  aud_sockaddr addr;
  EXPECT_EQ(dapi_component_get_domain_address(c, 0, &addr), AUD_ERR_NOTCONN);
  dapi_component *d = dapi_component_new(core, nullptr, component_event, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dapi_component_get_id(d), 3);
  // Both components are deleted before TearDown removes the instance whose core they were created
  // on.
  dapi_component_delete(c);
  dapi_component_delete(d);
}

TEST_F(Dapi, ConnectWithAllZeroSettingsReturnsAtOnce) {
  dapi_utils_ddm_config settings;
  std::memset(&settings, 0, sizeof settings);
  // A nonzero flag would allow the call to keep waiting, so the quick return below is due to the
  // empty settings alone.
  int running = 1;
  auto start = Clock::now();
  EXPECT_EQ(dapi_utils_ddm_connect_blocking(&settings, dapi_get_domain_handler(api_), dapi_get_runtime(api_),
                                            &running),
            AUD_SUCCESS);
  // An idle step may wait a full second, so staying under half a second shows that not even one
  // such wait took place.
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(daved_domain_handler_get_state(dapi_get_domain_handler(api_)), DDH_STATE_NO_DDM);
}

TEST_F(Dapi, ConnectWithAHostButNoPortDiscoversInstead) {
  // No name server: discovery goes to mDNS on loopback only.
  auto resolv = std::filesystem::temp_directory_path() / ("daved-dapi-resolv-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is handed over. The process id in the name keeps parallel test processes apart.
  std::ofstream(resolv) << "search example.com\n";
  // The path applies to the whole process and not just this instance, so it is reset before the
  // file is removed; otherwise later tests would be pointed at a deleted file.
  aud_inet_set_resolver_config_path(resolv.c_str());
  dapi_utils_ddm_config settings;
  std::memset(&settings, 0, sizeof settings);
  settings.enabled = 1;
  // Only the host is filled in; the port keeps the zero from the memset, and that is what sends
  // the call to discovery.
  std::snprintf(settings.host, sizeof settings.host, "ddm.example.com");
  int running = 0;  // stop waiting at once
  EXPECT_EQ(dapi_utils_ddm_connect_blocking(&settings, dapi_get_domain_handler(api_), dapi_get_runtime(api_),
                                            &running),
            AUD_ERR_NOTFOUND);
  // Giving up the wait does not cancel the discovery: the call has returned AUD_ERR_NOTFOUND, yet
  // the handler is still searching.
  EXPECT_EQ(daved_domain_handler_get_state(dapi_get_domain_handler(api_)), DDH_STATE_DISCOVERING);
  aud_inet_set_resolver_config_path(nullptr);
  std::filesystem::remove(resolv);
}

// Real time is the point: the step's wait is capped at one second.
TEST_F(Dapi, StepWaitsAtMostOneSecond) {
  aud_timer_event *timer = nullptr;
  int fired = 0;
  // A lambda without captures converts to a plain function pointer, so the counter has to travel
  // as the timer's user pointer.
  auto fire = [](aud_event_cause_t, aud_timer_event *t) { ++*static_cast<int *>(aud_timer_event_user(t)); };
  ASSERT_EQ(aud_event_loop_timer_alloc(loop(), fire, &fired, &timer), AUD_SUCCESS);

  // Far beyond the cap, so the step must return long before this timer is due, with success and
  // without firing it.
  aud_utime_t far = {45, 0};
  ASSERT_EQ(aud_timer_event_update_single(timer, nullptr, &far), AUD_SUCCESS);
  auto start = Clock::now();
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_SUCCESS);
  double waited = seconds_since(start);
  // The lower bound shows that the step slept instead of polling; the upper one leaves 0.8 s of
  // slack for a loaded machine.
  EXPECT_GT(waited, 0.8);
  EXPECT_LT(waited, 1.8);
  EXPECT_EQ(fired, 0);

  // Setting the same timer again replaces the 45 s deadline with one 0.25 s away.
  aud_utime_t near = {0, 250000};
  ASSERT_EQ(aud_timer_event_update_single(timer, nullptr, &near), AUD_SUCCESS);
  start = Clock::now();
  // A step may return before the timer is due, so the test keeps stepping. The 2 s limit turns a
  // timer that never fires into a failure instead of a hang.
  while (fired == 0 && seconds_since(start) < 2) {
    EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_SUCCESS);
  }
  waited = seconds_since(start);
  EXPECT_EQ(fired, 1);
  EXPECT_GT(waited, 0.2);
  // Staying below the one-second cap shows that the wait was shortened to the timer's deadline and
  // did not run to the cap.
  EXPECT_LT(waited, 0.9);
  // The timer's user pointer refers to a local variable, so the timer must not outlive this
  // function.
  aud_timer_event_remove(timer);
}

TEST_F(Dapi, StepWithPendingWorkDoesNotSleep) {
  int ran = 0;
  auto run = [](aud_event_cause_t, aud_event_loop *, unsigned, void *user) { ++*static_cast<int *>(user); };
  // Work queued before the step is already due when the step computes its wait.
  ASSERT_EQ(aud_event_loop_postproc_add(loop(), nullptr, run, &ran), AUD_SUCCESS);
  auto start = Clock::now();
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_SUCCESS);
  // Without pending work the step would sleep for up to a second, so this limit tells the two
  // cases apart.
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(ran, 1);
}

// A socket that select cannot take, or one that was closed under the
// loop, must not stop the stack: due work still runs and the error is returned.
TEST_F(Dapi, StepRunsDueWorkWhenSocketsCannotBeWaitedOn) {
  auto watch = [](unsigned, int, unsigned, void *) {};
  int ran = 0;
  auto run = [](aud_event_cause_t, aud_event_loop *, unsigned, void *user) { ++*static_cast<int *>(user); };

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // F_DUPFD returns the lowest free descriptor that is at least 1500, which lies past the 1024 an
  // fd_set holds. The process's open-file limit must allow this, or the next assertion fails.
  int high = fcntl(s, F_DUPFD, 1500);
  ASSERT_GE(high, 1024);
  ASSERT_EQ(aud_event_loop_socket_update(loop(), high, AUD_SOCKET_EVENT_READ, watch, nullptr,
                                         AUD_SOCKET_UPDATE_NEW),
            AUD_SUCCESS);
  ASSERT_EQ(aud_event_loop_postproc_add(loop(), nullptr, run, &ran), AUD_SUCCESS);
  // The failure to wait is returned as the step's result, but only after the queued work has run,
  // as the counter shows.
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_ERR_TRUNCATED);
  EXPECT_EQ(ran, 1);
  // Updating an existing watch with a null callback removes it. This comes before the close, so
  // that the loop never watches a dead descriptor in this half of the test.
  aud_event_loop_socket_update(loop(), high, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                               AUD_SOCKET_UPDATE_EXISTING);
  close(high);

  ASSERT_EQ(
      aud_event_loop_socket_update(loop(), s, AUD_SOCKET_EVENT_READ, watch, nullptr, AUD_SOCKET_UPDATE_NEW),
      AUD_SUCCESS);
  // Closed without telling the loop, so select fails on a bad descriptor in the next step.
  close(s);
  ASSERT_EQ(aud_event_loop_postproc_add(loop(), nullptr, run, &ran), AUD_SUCCESS);
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_ERR_BADF);
  EXPECT_EQ(ran, 2);
  // The result is not checked because the loop may already have dropped this watch; the next test
  // shows it doing so.
  aud_event_loop_socket_update(loop(), s, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                               AUD_SOCKET_UPDATE_EXISTING);
}

// A socket closed while still watched fails one select; its watch then goes,
// so the next step serves the others again instead of failing for good.
TEST_F(Dapi, ASocketClosedWhileWatchedIsNoLongerPolled) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  int dead = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(dead, 0);
  int served = 0;
  // Counts only when a byte was really read, and reading takes the datagram out of the socket, so
  // one write counts once.
  auto count = [](unsigned, int fd, unsigned, void *user) {
    char byte;
    if (read(fd, &byte, 1) == 1) {
      ++*static_cast<int *>(user);
    }
  };
  ASSERT_EQ(aud_event_loop_socket_update(loop(), fds[0], AUD_SOCKET_EVENT_READ, count, &served,
                                         AUD_SOCKET_UPDATE_NEW),
            AUD_SUCCESS);
  // Two watches sit on the same descriptor, so the loop has to drop both for the next step to
  // succeed.
  for (unsigned type : {AUD_SOCKET_EVENT_READ, AUD_SOCKET_EVENT_EXCEPT}) {
    ASSERT_EQ(aud_event_loop_socket_update(loop(), dead, type, count, &served, AUD_SOCKET_UPDATE_NEW),
              AUD_SUCCESS);
  }
  close(dead);
  // The healthy socket is readable before the failing step, so its byte must survive that step and
  // be delivered exactly once in the end.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_ERR_BADF);
  EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_SUCCESS);
  EXPECT_EQ(served, 1);
  for (unsigned type : {AUD_SOCKET_EVENT_READ, AUD_SOCKET_EVENT_EXCEPT}) {
    // AUD_ERR_NOTFOUND is the proof that the loop removed both watches by itself.
    EXPECT_EQ(aud_event_loop_socket_update(loop(), dead, type, nullptr, nullptr, AUD_SOCKET_UPDATE_EXISTING),
              AUD_ERR_NOTFOUND);
  }
  aud_event_loop_socket_update(loop(), fds[0], AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                               AUD_SOCKET_UPDATE_EXISTING);
  close(fds[0]);
  close(fds[1]);
}

// A collection failure that persists (a socket select cannot take) must not
// make a stepping loop spin: each step still waits for the next timer, and
// the failure is reported once, when it starts.
TEST_F(Dapi, PersistentCollectionFailureWaitsForTimersAndIsReportedOnce) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  int high = fcntl(s, F_DUPFD, 1500);
  // Closed before the assertion below, so a failed duplication does not leak the first socket.
  close(s);
  ASSERT_GE(high, 1024);
  auto watch = [](unsigned, int, unsigned, void *) {};
  ASSERT_EQ(aud_event_loop_socket_update(loop(), high, AUD_SOCKET_EVENT_READ, watch, nullptr,
                                         AUD_SOCKET_UPDATE_NEW),
            AUD_SUCCESS);
  int fired = 0;
  // 20 ms, so three firings take about 60 ms in all.
  const aud_utime_t interval = {0, 20000};
  aud_timer_event *timer = nullptr;
  ASSERT_EQ(aud_event_loop_timer_add_recurring(
                loop(),
                [](aud_event_cause_t, aud_timer_event *t) { ++*static_cast<int *>(aud_timer_event_user(t)); },
                nullptr, &interval, &fired, &timer),
            AUD_SUCCESS);
  testing::internal::CaptureStdout();
  int steps = 0;
  // The limit of 100 steps ends a spinning loop. Such a loop would burn through many steps between
  // two firings and miss the bound of 6 below.
  while (fired < 3 && steps < 100) {
    EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api_)), AUD_ERR_TRUNCATED);
    ++steps;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fired, 3);
  EXPECT_LE(steps, 6);  // about one step per timer, never a spin
  // Compares the whole output, so a second report from any later failing step would break the
  // match.
  EXPECT_EQ(out, "Error collecting sockets: TRUNCATED (" + std::to_string(AUD_ERR_TRUNCATED) + ")\n");
  aud_timer_event_remove(timer);
  aud_event_loop_socket_update(loop(), high, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                               AUD_SOCKET_UPDATE_EXISTING);
  close(high);
}

// The application's sequence: create, connect with empty settings, step,
// read the current domain's name, delete; with no interface but loopback.
int changes_seen = 0;
void on_changes(const ddh_changes *changes) {
  if (ddh_changes_get_domain_handler(changes) != nullptr) {
    ++changes_seen;
  }
}

TEST(DapiApplication, SequenceRunsWithoutANetwork) {
  EXPECT_NE(if_nametoindex("lo"), 0u);
  struct if_nameindex *ifs = if_nameindex();
  ASSERT_NE(ifs, nullptr);
  int count = 0;
  // The array ends with an entry whose index is 0. It is freed before the count is asserted, so a
  // failed assertion leaks nothing.
  for (struct if_nameindex *i = ifs; i->if_index != 0; ++i) {
    ++count;
  }
  if_freenameindex(ifs);
  ASSERT_EQ(count, 1) << "only loopback in the test's namespace";

  dapi *api = nullptr;
  ASSERT_EQ(dapi_new(&api), AUD_SUCCESS);
  daved_domain_handler *h = dapi_get_domain_handler(api);
  // Serves only as a distinct address for the context. It is declared before the instance is
  // deleted and outlives it.
  int app = 0;
  daved_domain_handler_set_context(h, &app);
  daved_domain_handler_set_event_fn(h, on_changes);
  EXPECT_EQ(daved_domain_handler_get_context(h), &app);

  dapi_utils_ddm_config settings;
  std::memset(&settings, 0, sizeof settings);
  // The running flag may be null here, since empty settings never reach a wait.
  EXPECT_EQ(dapi_utils_ddm_connect_blocking(&settings, h, dapi_get_runtime(api), nullptr), AUD_SUCCESS);
  int ran = 0;
  auto run = [](aud_event_cause_t, aud_event_loop *, unsigned, void *user) { ++*static_cast<int *>(user); };
  for (int i = 0; i < 3; ++i) {
    // Gives every round due work, so that no step sleeps for its full second and three rounds must
    // add exactly three to the counter.
    aud_event_loop_postproc_add(static_cast<aud_event_loop *>(dapi_get_env(api)->loop), nullptr, run, &ran);
    EXPECT_EQ(dapi_utils_step(dapi_get_runtime(api)), AUD_SUCCESS);
  }
  EXPECT_EQ(ran, 3);
  daved_domain_info current = daved_domain_handler_get_current_domain(h);
  EXPECT_STREQ(current.name, "");
  // An unconnected instance has only the ad hoc domain with its empty name, so no domain matches
  // and no change is reported.
  dapi_utils_update_ddh_current_domain(h, "studio");
  EXPECT_EQ(changes_seen, 0);
  dapi_delete(api);
}

}  // namespace
