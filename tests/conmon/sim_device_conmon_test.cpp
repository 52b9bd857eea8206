// The simulated devices' ConMon side, as the client meets it through the
// server stand-in: the standard queries and the maker's requests answered in
// the device's own heads and named by its subscription record, metering at
// the subscribed port while the subscription lasts, reports and late answers
// on the device's timer, and silence while the device is offline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conmon_client.h"
#include "dapi.h"
#include "fake_conmon_server.h"
#include "netns_check.h"
#include "sim_device_conmon.h"
#include "sim_vendor_device.h"
#include "stack_stepper.h"

namespace {

// Keeps one message as the client handed it over, copied so that it outlives the callback.
// Multi-byte fields are read high byte first: a body starting 07 39 00 81 puts 00 81 at offsets 26
// and 27, so body_type() gives 0x0081. The accessors check no bounds, so a message needs at least
// 28 bytes.
struct Delivered {
  uint16_t channel = 0;
  std::string sender;
  std::vector<uint8_t> message;  // head and body, as long as the head says
  uint16_t body_type() const { return static_cast<uint16_t>(message[26] << 8 | message[27]); }
  uint16_t seq() const { return static_cast<uint16_t>(message[4] << 8 | message[5]); }
};
// The callbacks are plain functions registered with a null context, so they reach the running
// test's vectors through these two pointers. They are valid only between SetUp and TearDown.
std::vector<Delivered> *g_delivered = nullptr;
std::vector<aud_error_t> *g_results = nullptr;

// Serves registrations, subscriptions, sends and unsubscribes alike. An entry in results_
// therefore doesn't say which request it answers, and a test has to clear or count the entries
// itself.
void on_response(conmon_client *, conmon_client_request_id, aud_error_t r) {
  g_results->push_back(r);
}
void on_message(conmon_client *client, uint16_t channel, uint16_t, const conmon_message_head *head,
                const conmon_message_body_t *) {
  daved_instance_id id = {};
  conmon_message_head_get_instance_id(head, &id);
  // The name is looked up at delivery, from what the client knows at that moment. A message that
  // comes before its sender's record is stored as "(null)" and keeps that name.
  const char *name = conmon_client_device_name_for_instance_id(client, &id);
  const auto *bytes = reinterpret_cast<const uint8_t *>(head);
  // The copy runs on from the 24-byte head into the body, so it relies on the body following the
  // head directly in memory.
  g_delivered->push_back({channel, name ? name : "(null)",
                          std::vector<uint8_t>(bytes, bytes + 24 + conmon_message_head_get_body_size(head))});
}

class SimDeviceConmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    g_delivered = &delivered_;
    g_results = &results_;
    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    // The host's address on network 1. The last test moves it to another subnet to stop the
    // metering.
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server_ = std::make_unique<hostsim::FakeConmonServer>(s);
    conmon_ = std::make_unique<daved_hostsim::SimDeviceConmon>(*server_, lock_);
    device_ = daved_hostsim::SimDevice::numbered(1, 1, true);
    // The name comes from the vendor logic, so the name the client subscribes to is also the one
    // that logic uses for itself.
    device_.name = logic_.name();
    device_.vendor_protocol = &logic_;
    ASSERT_TRUE(conmon_->add(device_));

    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    conmon_client_config *config = conmon_client_config_new("app");
    aud_sockaddr address = {};
    // Settings asked for port 0, so the port in use has to be read back from the server.
    aud_sockaddr_init(&address, AF_INET, "127.0.0.1", server_->port());
    conmon_client_config_set_server_address(config, &address);
    conmon_client_config_set_metering_channel_enabled(config, 1);
    ASSERT_EQ(conmon_client_new_dapi(api_, config, &client_), AUD_SUCCESS);
    conmon_client_config_delete(config);
    ASSERT_EQ(conmon_client_auto_connect(client_), AUD_SUCCESS);
    // Connecting finishes only while the runtime is stepped, so the registrations below wait for
    // the connected state.
    ASSERT_TRUE(step_until([&] { return conmon_client_state(client_) == CONMON_CLIENT_CONNECTED; }));
    for (uint16_t channel : {CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_TYPE_METERING})
      ASSERT_EQ(
          conmon_client_register_monitoring_messages(client_, on_response, nullptr, channel, 1, on_message),
          AUD_SUCCESS);
    ASSERT_EQ(conmon_client_subscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_STATUS,
                                      device_.name.c_str()),
              AUD_SUCCESS);
    // Three answers are due: two registrations and the status subscription. Clearing them
    // afterwards lets a test take the first new entry in results_ as the answer to its own
    // request.
    ASSERT_TRUE(step_until([&] { return results_.size() == 3; }));
    for (aud_error_t r : results_)
      ASSERT_EQ(r, AUD_SUCCESS);
    results_.clear();
  }
  // The client goes before the runtime it was made on, and the device side before the server it
  // refers to. The global pointers are cleared last, so a callback run during the deletion would
  // still find its vectors.
  void TearDown() override {
    if (client_)
      conmon_client_delete(client_);
    dapi_delete(api_);
    conmon_.reset();
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(server_->violations().empty()) << server_->violations().front();
    g_delivered = nullptr;
    g_results = nullptr;
  }
  bool step_until(const std::function<bool()> &done, unsigned ms = 30000) {
    return daved_test::step_until(dapi_get_runtime(api_), done, ms);
  }
  // The bytes must fit into body.data, as the copy is not bounded. The request's outcome goes to
  // results_ and the device's answer to delivered_, at separate times.
  void send(const conmon_vendor_id_t *vendor, std::vector<uint8_t> bytes) {
    conmon_message_body_t body = {};
    std::memcpy(body.data, bytes.data(), bytes.size());
    ASSERT_EQ(conmon_client_send_control_message(client_, on_response, nullptr, device_.name.c_str(), 0xFFFF,
                                                 vendor, &body, static_cast<uint16_t>(bytes.size()), nullptr),
              AUD_SUCCESS);
  }
  size_t count(uint16_t channel) const {
    size_t n = 0;
    for (const Delivered &d : delivered_)
      n += d.channel == channel;
    return n;
  }

  std::vector<Delivered> delivered_;
  std::vector<aud_error_t> results_;
  // Shared with the device side. Once the device has been added, tests hold it around each access
  // to logic_, and release it before stepping on to a new request.
  std::mutex lock_;
  // device_ points at this and conmon_ refers to lock_ and server_, so conmon_ is declared after
  // them and is destroyed first.
  hostsim::SimVendorDevice logic_{hostsim::simDefaultConfig(hostsim::SimKind::Sferon, 1)};
  daved_hostsim::SimDevice device_;
  std::unique_ptr<hostsim::FakeConmonServer> server_;
  std::unique_ptr<daved_hostsim::SimDeviceConmon> conmon_;
  dapi *api_ = nullptr;
  conmon_client *client_ = nullptr;
  daved_test::ClockOffsetGuard clock_;
};

// The vendor id is exactly eight characters with no terminating zero. It appears on the wire at
// offsets 16 to 23 of the head.
conmon_vendor_id_t kestov() {
  conmon_vendor_id_t v;
  std::memcpy(&v, "KestovAu", 8);
  return v;
}

TEST_F(SimDeviceConmonTest, QueriesAreAnsweredInTheDevicesOwnHeadsAndNamedByItsRecord) {
  // The reply code is often the query minus one, but 0x1008 is answered by 0x1009 and 0x0013 by
  // 0x0011, so the pairs are written out.
  const struct {
    uint16_t query, reply;
  } pairs[] = {{0x0081, 0x0080}, {0x0083, 0x0082}, {0x0085, 0x0084}, {0x0021, 0x0020},
               {0x1008, 0x1009}, {0x0013, 0x0011}, {0x0063, 0x0062}};
  uint16_t last_seq = 0;
  for (const auto &p : pairs) {
    SCOPED_TRACE(p.query);
    delivered_.clear();
    // The query code takes the third and fourth body bytes, high byte first: 0x1008 is sent as 10
    // 08.
    send(CONMON_VENDOR_ID_DIZIDAZA,
         {0x07, 0x39, static_cast<uint8_t>(p.query >> 8), static_cast<uint8_t>(p.query), 0, 0, 0, 0});
    ASSERT_TRUE(step_until([&] { return !delivered_.empty(); }));
    const Delivered &d = delivered_[0];
    EXPECT_EQ(d.channel, CONMON_CHANNEL_TYPE_STATUS);
    EXPECT_EQ(d.sender, device_.name);
    EXPECT_EQ(d.body_type(), p.reply);
    EXPECT_EQ(std::memcmp(&d.message[16], "Dizidaza", 8), 0);
    // Each answer needs a higher number than the one before, across different queries, so the
    // device must number all its answers in one sequence.
    EXPECT_GT(d.seq(), last_seq);
    last_seq = d.seq();
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    EXPECT_EQ(logic_.identifyCount(), 1);
  }

  // The maker's own protocol goes to the device's vendor logic with its vendor id.
  delivered_.clear();
  const conmon_vendor_id_t vendor = kestov();
  send(&vendor, {0, 7, 0, 1, 0, 0, 0, 0});
  ASSERT_TRUE(step_until([&] { return !delivered_.empty(); }));
  EXPECT_EQ(std::memcmp(&delivered_[0].message[16], "KestovAu", 8), 0);
  EXPECT_EQ(delivered_[0].message.size(), 24u + hostsim::kSimVendorBodySize);
  EXPECT_EQ(delivered_[0].message[24 + 1], 7);
  EXPECT_EQ(delivered_[0].message[24 + 3], 2);  // acknowledged
  std::lock_guard<std::mutex> lock(lock_);
  ASSERT_FALSE(logic_.received().empty());
  EXPECT_EQ(logic_.received().back().vendor, hostsim::kSimKestovVendor);
}

TEST_F(SimDeviceConmonTest, MeteringFlowsWhileSubscribedInEitherFormat) {
  conmon_->set_metering_rate("", 500);
  EXPECT_TRUE(step_until([&] { return count(CONMON_CHANNEL_TYPE_METERING) == 0; }, 50));
  EXPECT_EQ(conmon_->metering_sent(device_.name), 0u) << "no subscription, no metering";

  ASSERT_EQ(conmon_client_subscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_METERING,
                                    device_.name.c_str()),
            AUD_SUCCESS);
  // Metering may overtake the subscription's answer, which brings the record.
  ASSERT_TRUE(step_until([&] { return !results_.empty(); }));
  // Drops what came before the record did, since those messages may carry "(null)" as their
  // sender.
  delivered_.clear();
  ASSERT_TRUE(step_until([&] { return count(CONMON_CHANNEL_TYPE_METERING) >= 3; }));
  for (const Delivered &d : delivered_) {
    if (d.channel != CONMON_CHANNEL_TYPE_METERING)
      continue;
    EXPECT_EQ(d.sender, device_.name) << "metering has no sender name: the record names it";
    EXPECT_EQ(std::memcmp(&d.message[16], "Dizidaza", 8), 0);
    // In format 1 three bytes precede the eight levels, the first being the format and the second
    // the count, so a message is 24 + 3 + 8 = 35 bytes.
    ASSERT_EQ(d.message.size(), 24u + 3 + 8);
    EXPECT_EQ(d.message[24], 1);
    EXPECT_EQ(d.message[25], 8);
  }

  daved_hostsim::SimMeteringSettings three;
  three.rate_hz = 500;
  three.format = 3;
  conmon_->set_metering("", three);
  delivered_.clear();
  // Messages in the old format may still arrive after the switch, so the newest one is examined
  // until it shows format 3. There six bytes precede the levels, with the count at offset 3, which
  // makes 38 bytes.
  ASSERT_TRUE(step_until([&] {
    return !delivered_.empty() && delivered_.back().channel == CONMON_CHANNEL_TYPE_METERING &&
           delivered_.back().message[24] == 3;
  }));
  const std::vector<uint8_t> &m = delivered_.back().message;
  ASSERT_EQ(m.size(), 24u + 6 + 8);
  EXPECT_EQ(m[24 + 3], 8);

  // Unsubscribing ends it.
  ASSERT_EQ(conmon_client_unsubscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_METERING,
                                      device_.name.c_str()),
            AUD_SUCCESS);
  ASSERT_TRUE(server_->wait_until([&] { return server_->metering_subscriptions().empty(); },
                                  std::chrono::seconds(30)));
  // The first 50 ms let metering already under way run out. The counter read after it must then
  // stand still for another 50 ms.
  daved_test::step_for(dapi_get_runtime(api_), 50);
  const uint64_t sent = conmon_->metering_sent(device_.name);
  daved_test::step_for(dapi_get_runtime(api_), 50);
  EXPECT_EQ(conmon_->metering_sent(device_.name), sent);
}

TEST_F(SimDeviceConmonTest, ReportsAndLateAnswersComeOnTheDevicesTimerAndNothingWhileOffline) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto report = logic_.setParameter(30, 40, conmon_->now_ms());
    ASSERT_TRUE(report);
    conmon_->send(device_.name, *report);
    logic_.faults().lateMs = 30;
  }
  ASSERT_TRUE(step_until([&] { return !delivered_.empty(); }));
  EXPECT_EQ(delivered_[0].message[24 + 1], 11);  // the unrequested report

  delivered_.clear();
  send(CONMON_VENDOR_ID_DIZIDAZA, {0x07, 0x39, 0x00, 0x81, 0, 0, 0, 0});
  // The server's answer to the request comes first, and the device's own answer follows about 30
  // ms later. Between the two, delivered_ must still be empty.
  ASSERT_TRUE(step_until([&] { return !results_.empty(); }));
  EXPECT_TRUE(delivered_.empty()) << "answered before its time";
  ASSERT_TRUE(step_until([&] { return !delivered_.empty(); }));
  EXPECT_EQ(delivered_[0].body_type(), 0x0080);

  // Offline: neither answers nor metering.
  {
    std::lock_guard<std::mutex> lock(lock_);
    // With the delay back at zero, the silence below comes from the device being offline and not
    // from a late answer.
    logic_.faults().lateMs = 0;
    logic_.vanish(conmon_->now_ms(), std::nullopt);
  }
  conmon_->set_metering_rate("", 500);
  ASSERT_EQ(conmon_client_subscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_METERING,
                                    device_.name.c_str()),
            AUD_SUCCESS);
  delivered_.clear();
  send(CONMON_VENDOR_ID_DIZIDAZA, {0x07, 0x39, 0x00, 0x81, 0, 0, 0, 0});
  daved_test::step_for(dapi_get_runtime(api_), 100);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(conmon_->metering_sent(device_.name), 0u);
}

TEST_F(SimDeviceConmonTest, HeadFaultsReachTheWireAndTheClientDropsThem) {
  // A lying head total: the server hands it on, the client's validation drops it.
  {
    std::lock_guard<std::mutex> lock(lock_);
    logic_.faults().headSizeMismatch = true;
  }
  send(CONMON_VENDOR_ID_DIZIDAZA, {0x07, 0x39, 0x00, 0x81, 0, 0, 0, 0});
  // Waiting for the request's result first shows that it went through. Without that, an empty
  // delivered_ could just mean that nothing had been asked yet.
  ASSERT_TRUE(step_until([&] { return !results_.empty(); }));
  daved_test::step_for(dapi_get_runtime(api_), 50);
  EXPECT_TRUE(delivered_.empty());

  // A repeated sequence number still carries the answer.
  {
    std::lock_guard<std::mutex> lock(lock_);
    logic_.faults().headSizeMismatch = false;
    logic_.faults().staleSequence = true;
  }
  // Two answers are needed to see a number repeated, and both must get through although the second
  // brings no new number.
  for (int i = 0; i < 2; ++i)
    send(CONMON_VENDOR_ID_DIZIDAZA, {0x07, 0x39, 0x00, 0x81, 0, 0, 0, 0});
  ASSERT_TRUE(step_until([&] { return delivered_.size() == 2; }));
  EXPECT_EQ(delivered_[0].seq(), delivered_[1].seq());
}

TEST_F(SimDeviceConmonTest, MeteringGoesToTheHostsAddressOnTheDevicesNetwork) {
  // A second device with an address of its own on the host's network (127.0.0.0/24).
  hostsim::SimVendorDevice logic(hostsim::simDefaultConfig(hostsim::SimKind::Dravel, 1));
  daved_hostsim::SimDevice mic = daved_hostsim::SimDevice::numbered(2, 2, true);
  mic.name = logic.name();
  mic.vendor_protocol = &logic;
  mic.networks = {{1, "127.0.0.2"}};
  ASSERT_TRUE(conmon_->add(mic));
  conmon_->set_metering_rate("", 500);
  ASSERT_EQ(
      conmon_client_subscribe(client_, on_response, nullptr, CONMON_CHANNEL_TYPE_METERING, mic.name.c_str()),
      AUD_SUCCESS);
  // Takes a fresh count on each call and wants at least three more messages: from 40 it waits for
  // 43. Messages sent before the call therefore can't satisfy it.
  auto sending = [&] {
    const uint64_t before = conmon_->metering_sent(mic.name);
    return server_->wait_until([&] { return conmon_->metering_sent(mic.name) > before + 2; },
                               std::chrono::seconds(30));
  };
  ASSERT_TRUE(sending());

  // The host leaves that network: nothing to send to. It comes back: metering resumes.
  server_->set_networks({{1, true, inet_addr("127.0.1.1")}});
  daved_test::step_for(dapi_get_runtime(api_), 50);
  const uint64_t stopped = conmon_->metering_sent(mic.name);
  daved_test::step_for(dapi_get_runtime(api_), 50);
  EXPECT_EQ(conmon_->metering_sent(mic.name), stopped);
  server_->set_networks({{1, true, inet_addr("127.0.0.1")}});
  EXPECT_TRUE(sending());
  std::lock_guard<std::mutex> lock(lock_);
  // The device points at the local logic object, so it is taken out, under the lock, before that
  // object goes out of scope.
  conmon_->remove(mic.name);
}

}  // namespace
