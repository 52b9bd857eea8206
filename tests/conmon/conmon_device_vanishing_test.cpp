// A device vanishing under the application's registrations on the ad-hoc
// path, against the ConMon server stand-in and two simulated devices that
// answer and send metering: while it is gone every request to it completes,
// its metering stops and the other device's goes on; when it returns (a new
// process), the subscription that waited for it gets its new record, it
// answers again under its name, and its metering flows once more.
#include <gtest/gtest.h>

#include <string>

#include "conmon_sim_host.h"
#include "netns_check.h"

namespace {

using conmon_e2e::AppClient;
using conmon_e2e::ConmonSimHost;

TEST(ConmonDeviceVanishing, RequestsCompleteMeteringStopsAndTheReturnIsRecorded) {
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_test::ClockOffsetGuard clock;
  ConmonSimHost host;
  ASSERT_TRUE(host.start()) << host.error();
  const std::string target = host.add_device(hostsim::SimKind::Octrel, 1);
  const std::string other = host.add_device(hostsim::SimKind::Sferon, 2);
  ASSERT_FALSE(target.empty() || other.empty()) << host.error();
  AppClient c;
  ASSERT_TRUE(c.start(host.server().port(), target));
  conmon_e2e::AppRegistrations &app = *c.app;
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_subscribe(c.client, nullptr, &id, CONMON_CHANNEL_TYPE_METERING, other.c_str()),
            AUD_SUCCESS);
  ASSERT_TRUE(c.step_until([&] {
    return c.count(CONMON_CHANNEL_TYPE_METERING, target) >= 3 &&
           c.count(CONMON_CHANNEL_TYPE_METERING, other) >= 3;
  }));

  // A query answered under the device's name, before it goes and after it returns.
  const auto answered = [&](const char *when) {
    SCOPED_TRACE(when);
    const size_t before = c.count(CONMON_CHANNEL_TYPE_STATUS, target);
    app.results.clear();
    ASSERT_EQ(c.query(target, 0x0083), AUD_SUCCESS);
    ASSERT_TRUE(c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_STATUS, target) > before; }));
    EXPECT_EQ(conmon_e2e::body_type(app.arrivals.back()), 0x0082);
    ASSERT_EQ(app.results.size(), 1u);
    EXPECT_EQ(app.results[0], AUD_SUCCESS);
  };
  answered("before");

  // The target vanishes: a query to it still completes, its metering stops, the other's goes on.
  host.vanish(target);
  daved_test::step_for(c.rt, 100);  // what was already on its way
  const size_t target_metering = c.count(CONMON_CHANNEL_TYPE_METERING, target);
  const size_t other_metering = c.count(CONMON_CHANNEL_TYPE_METERING, other);
  app.results.clear();
  ASSERT_EQ(c.query(target, 0x0083), AUD_SUCCESS);
  ASSERT_TRUE(c.step_until([&] { return !app.results.empty(); }));
  EXPECT_EQ(app.results[0], AUD_ERR_NOTFOUND);
  ASSERT_TRUE(
      c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_METERING, other) >= other_metering + 20; }));
  EXPECT_EQ(c.count(CONMON_CHANNEL_TYPE_METERING, target), target_metering);
  EXPECT_EQ(conmon_client_num_handles_in_use(c.client), 0u);

  // It returns, as a new process after a restart: the waiting subscriptions get its new record, and its
  // answers and metering, named by that record, flow again.
  const int changes = app.subscription_changes;
  ASSERT_TRUE(host.come_back(target)) << host.error();
  ASSERT_TRUE(c.step_until([&] { return app.subscription_changes > changes; }));
  ASSERT_TRUE(
      c.step_until([&] { return c.count(CONMON_CHANNEL_TYPE_METERING, target) >= target_metering + 3; }));
  answered("after its return");
  EXPECT_EQ(conmon_client_num_handles_in_use(c.client), 0u);
  EXPECT_TRUE(host.server().violations().empty()) << host.server().violations().front();
}

}  // namespace
