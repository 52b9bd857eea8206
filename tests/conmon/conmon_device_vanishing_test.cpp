// A device vanishing under the application's registrations on the ad-hoc
// path, against the ConMon server stand-in and two simulated devices that
// answer and send metering: while it is gone every request to it completes,
// its metering stops and the other device's goes on; when it returns (a new
// process), the subscription that waited for it gets its new record and its
// metering flows once more.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "conmon_app_registrations.h"
#include "conmon_client.h"
#include "dapi.h"
#include "fake_conmon_server.h"
#include "netns_check.h"
#include "sim_device_conmon.h"
#include "sim_vendor_device.h"
#include "stack_stepper.h"

namespace {

using conmon_e2e::AppRegistrations;

size_t metering_from(const AppRegistrations &app, const std::string &device) {
  size_t n = 0;
  for (const auto &a : app.arrivals)
    n += a.channel_type == CONMON_CHANNEL_TYPE_METERING && a.sender == device;
  return n;
}

TEST(ConmonDeviceVanishing, RequestsCompleteMeteringStopsAndTheReturnIsRecorded) {
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_test::ClockOffsetGuard clock;
  hostsim::FakeConmonServer::Settings s;
  s.port = 0;
  s.networks = {{1, true, inet_addr("127.0.0.1")}};
  hostsim::FakeConmonServer server(s);

  std::mutex lock;
  hostsim::SimVendorDevice target_logic(hostsim::simDefaultConfig(hostsim::SimKind::Octrel, 1));
  hostsim::SimVendorDevice other_logic(hostsim::simDefaultConfig(hostsim::SimKind::Sferon, 2));
  daved_hostsim::SimDevice target = daved_hostsim::SimDevice::numbered(1, 3, true);
  target.name = target_logic.name();
  target.vendor_protocol = &target_logic;
  daved_hostsim::SimDevice other = daved_hostsim::SimDevice::numbered(2, 1, true);
  other.name = other_logic.name();
  other.vendor_protocol = &other_logic;
  daved_hostsim::SimDeviceConmon::Settings ds;
  ds.metering.rate_hz = 200;
  daved_hostsim::SimDeviceConmon devices(server, lock, ds);
  ASSERT_TRUE(devices.add(target));
  ASSERT_TRUE(devices.add(other));

  dapi *api = nullptr;
  ASSERT_EQ(dapi_new(&api), AUD_SUCCESS);
  daved_runtime *rt = dapi_get_runtime(api);
  conmon_client_config *config = conmon_client_config_new("app");
  aud_sockaddr address = {};
  aud_sockaddr_init(&address, AF_INET, "127.0.0.1", server.port());
  conmon_client_config_set_server_address(config, &address);
  conmon_client_config_set_metering_channel_enabled(config, 1);
  conmon_client *client = nullptr;
  ASSERT_EQ(conmon_client_new_dapi(api, config, &client), AUD_SUCCESS);
  conmon_client_config_delete(config);
  AppRegistrations app(target.name);
  app.attach(client);
  ASSERT_EQ(conmon_client_auto_connect(client), AUD_SUCCESS);
  const auto step_until = [&](const std::function<bool()> &done) {
    return daved_test::step_until(rt, done, 5000);
  };
  ASSERT_TRUE(step_until([&] { return app.results.size() == 6; }));
  conmon_client_request_id id = nullptr;
  ASSERT_EQ(conmon_client_subscribe(client, nullptr, &id, CONMON_CHANNEL_TYPE_METERING, other.name.c_str()),
            AUD_SUCCESS);
  ASSERT_TRUE(step_until(
      [&] { return metering_from(app, target.name) >= 3 && metering_from(app, other.name) >= 3; }));
  EXPECT_TRUE(app.all_succeeded());

  // The target vanishes: a query to it still completes, its metering stops, the other's goes on.
  {
    std::lock_guard<std::mutex> held(lock);
    devices.remove(target.name);
  }
  daved_test::step_for(rt, 100);  // what was already on its way
  const size_t target_metering = metering_from(app, target.name);
  const size_t other_metering = metering_from(app, other.name);
  app.results.clear();
  conmon_message_body_t body = {};
  body.data[1] = 0x83;
  ASSERT_EQ(conmon_client_send_control_message(
                client,
                [](conmon_client *c, conmon_client_request_id, aud_error_t r) {
                  static_cast<AppRegistrations *>(conmon_client_context(c))->results.push_back(r);
                },
                nullptr, target.name.c_str(), 0xFFFF, CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr),
            AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !app.results.empty(); }));
  EXPECT_EQ(app.results[0], AUD_ERR_NOTFOUND);
  ASSERT_TRUE(step_until([&] { return metering_from(app, other.name) >= other_metering + 20; }));
  EXPECT_EQ(metering_from(app, target.name), target_metering);
  EXPECT_EQ(conmon_client_num_handles_in_use(client), 0u);

  // It returns, as a new process after a restart: the waiting subscriptions get its new record, and its
  // metering, named by that record, flows again.
  const int changes = app.subscription_changes;
  target.process_id = static_cast<uint16_t>(target.process_id + 1);
  ASSERT_TRUE(devices.add(target));
  ASSERT_TRUE(step_until([&] { return app.subscription_changes > changes; }));
  ASSERT_TRUE(step_until([&] { return metering_from(app, target.name) >= target_metering + 3; }));
  conmon_client_delete(client);
  dapi_delete(api);
  EXPECT_TRUE(server.violations().empty()) << server.violations().front();
}

}  // namespace
