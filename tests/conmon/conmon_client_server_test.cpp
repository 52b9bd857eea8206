// The ConMon client against the ConMon server stand-in, as the application
// uses it: register, subscribe to a device that appears later, query it and
// get its answer named by its subscription record; a server restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conmon_client.h"
#include "dapi.h"
#include "fake_conmon_server.h"
#include "netns_check.h"
#include "stack_stepper.h"

namespace {

struct Seen {
  std::vector<aud_error_t> results;
  std::vector<std::string> senders;
  int subscriptions = 0;
};
Seen *g_seen = nullptr;

void on_response(conmon_client *, conmon_client_request_id, aud_error_t r) {
  g_seen->results.push_back(r);
}
void on_subscriptions(conmon_client *, unsigned n, const conmon_client_subscription *const *) {
  g_seen->subscriptions += static_cast<int>(n);
}
void on_status(conmon_client *client, uint16_t, uint16_t, const conmon_message_head *head,
               const conmon_message_body_t *) {
  daved_instance_id id = {};
  conmon_message_head_get_instance_id(head, &id);
  const char *name = conmon_client_device_name_for_instance_id(client, &id);
  g_seen->senders.push_back(name ? name : "(null)");
}

class ConmonClientWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    g_seen = &seen_;
    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    conmon_client_config *config = conmon_client_config_new("app");
    aud_sockaddr address = {};
    aud_sockaddr_init(&address, AF_INET, "127.0.0.1", server_->port());
    conmon_client_config_set_server_address(config, &address);
    ASSERT_EQ(conmon_client_new_dapi(api_, config, &client_), AUD_SUCCESS);
    conmon_client_config_delete(config);
    conmon_client_set_subscriptions_changed_callback(client_, on_subscriptions);
    ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
    ASSERT_TRUE(step_until([&] { return conmon_client_state(client_) == CONMON_CLIENT_CONNECTED; }));
  }
  void TearDown() override {
    if (client_)
      conmon_client_delete(client_);
    dapi_delete(api_);
    EXPECT_TRUE(server_->violations().empty()) << server_->violations().front();
    g_seen = nullptr;
  }
  bool step_until(const std::function<bool()> &done) {
    return daved_test::step_until(dapi_get_runtime(api_), done, 30000);
  }

  Seen seen_;
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  dapi *api_ = nullptr;
  conmon_client *client_ = nullptr;
  daved_test::ClockOffsetGuard clock_;
};

TEST_F(ConmonClientWithServer, QueryAnsweredAndNamedBySubscriptionRecord) {
  ASSERT_EQ(conmon_client_register_monitoring_messages(client_, on_response, nullptr, 2, 1, on_status),
            AUD_SUCCESS);
  ASSERT_EQ(conmon_client_subscribe(client_, on_response, nullptr, 2, "mic-1"), AUD_SUCCESS);
  ASSERT_EQ(conmon_client_subscribe_global(client_, on_response, nullptr, 2), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return seen_.results.size() == 3; }));
  for (aud_error_t r : seen_.results)
    EXPECT_EQ(r, AUD_SUCCESS);
  EXPECT_EQ(seen_.subscriptions, 0);  // the device is not there yet

  // The device appears: the waiting subscription learns its instance id.
  std::mutex m;
  std::vector<std::vector<uint8_t>> queries;
  hostsim::FakeConmonServer::Device mic{"mic-1", {{0xA1, 2, 3, 4, 5, 6, 7, 8}, 9}};
  hostsim::FakeConmonServer *server = server_.get();
  server_->add_device(mic, [&, server, mic](const std::vector<uint8_t> &q) {
    {
      std::lock_guard<std::mutex> lock(m);
      queries.push_back(q);
    }
    // The device's reply travels as a status message with its own instance id, no sender name.
    std::vector<uint8_t> reply(24 + 8, 0);
    reply[3] = static_cast<uint8_t>(reply.size());
    reply[7] = static_cast<uint8_t>(mic.instance.process_id);
    std::memcpy(&reply[8], mic.instance.device_id.data(), 8);
    std::memcpy(&reply[16], "Dizidaza", 8);
    server->push_monitoring("", 2, reply);
  });
  ASSERT_TRUE(step_until([&] { return seen_.subscriptions >= 1; }));

  conmon_message_body_t body = {};
  body.data[1] = 0x81;
  seen_.results.clear();
  ASSERT_EQ(conmon_client_send_control_message(client_, on_response, nullptr, "mic-1", 0xFFFF,
                                               CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr),
            AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !seen_.results.empty() && !seen_.senders.empty(); }));
  EXPECT_EQ(seen_.results[0], AUD_SUCCESS);
  EXPECT_EQ(seen_.senders[0], "mic-1");
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].size(), 32u);
    EXPECT_NE(queries[0][5] | queries[0][4], 0);  // the server numbered it
    EXPECT_EQ(queries[0][25], 0x81);
  }

  // An unknown target is answered 13.
  seen_.results.clear();
  ASSERT_EQ(conmon_client_send_control_message(client_, on_response, nullptr, "nobody", 0xFFFF,
                                               CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr),
            AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !seen_.results.empty(); }));
  EXPECT_EQ(seen_.results[0], AUD_ERR_NOTFOUND);

  // No target is the host's own device.
  std::atomic<int> to_host{0};
  server_->set_host_handler([&](const std::vector<uint8_t> &) { ++to_host; });
  seen_.results.clear();
  ASSERT_EQ(conmon_client_send_control_message(client_, on_response, nullptr, nullptr, 0xFFFF,
                                               CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr),
            AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !seen_.results.empty() && to_host == 1; }));
  EXPECT_EQ(seen_.results[0], AUD_SUCCESS);
  server_->set_host_handler({});
  server_->remove_device("mic-1");
}

// A restarted server answers the client's keepalives "Not connected": the
// answers do not hold the link, which times out as it would in silence
// (10 s after the last good answer) and connects again 5 s later.
TEST_F(ConmonClientWithServer, ServerRestartMakesTheClientReconnect) {
  ASSERT_EQ(server_->client_count(), 1u);
  server_->restart();
  daved_test::ClockOffsetGuard guard;
  int seconds = 0;
  while (seconds < 30 && conmon_client_state(client_) == CONMON_CLIENT_CONNECTED) {
    const size_t keepalives = server_->received(CONMON_IPC_OPCODE_KEEPALIVE);
    daved_test::advance(dapi_get_runtime(api_), 3);
    seconds += 3;
    if (conmon_client_state(client_) != CONMON_CLIENT_CONNECTED)
      break;
    // The keepalive of these 3 s is answered; the answer is read before the clock moves on.
    ASSERT_TRUE(
        server_->wait_until([&] { return server_->received(CONMON_IPC_OPCODE_KEEPALIVE) > keepalives; },
                            std::chrono::seconds(30)));
    daved_test::step_for(dapi_get_runtime(api_), 20);
  }
  EXPECT_LE(seconds, 12) << "the link outlived its 10 s connection time-out";
  EXPECT_GE(server_->received(CONMON_IPC_OPCODE_KEEPALIVE), 3u);
  EXPECT_EQ(conmon_client_state(client_), CONMON_CLIENT_RECONNECT_PENDING);
  daved_test::advance(dapi_get_runtime(api_), 5, 100000);
  ASSERT_TRUE(step_until([&] { return conmon_client_state(client_) == CONMON_CLIENT_CONNECTED; }));
  EXPECT_EQ(server_->client_count(), 1u);
}

}  // namespace
