// The routing device set, with routing devices on it: request slots,
// sequence numbers and matching, sending to a device's addresses, the device
// lists, component events and the local datagram socket.
#include "dapi.h"
#include "device_test_support.h"
#include "dr_addresses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace routing_device_test {
namespace {

using routing_test::arcp;
using routing_test::cat;
using routing_test::seqnum_of;
using routing_test::UdpPeer;

// The names of the devices freed so far, from the devices' own log lines.
std::vector<std::string> g_deleted;
// Log callback that collects device names. It keeps a line only when the line begins with head,
// then takes the text up to the next quote, so a name that held a quote itself would be cut there.
void record_deletions(aud_log_t *, const char *, aud_loglevel_t, const char *message, size_t length) {
  const std::string line(message, length);
  const std::string head = "dr_device_delete: starting, device '";
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test.
  if (line.rfind(head, 0) == 0) {
    g_deleted.push_back(line.substr(head.size(), line.find('\'', head.size()) - head.size()));
  }
}

// Adds helpers that tie a device to a UDP peer on loopback, so that the tests see the real
// datagrams of the set and can answer them by hand.
class DeviceSet : public DeviceTest {
 protected:
  // A device whose one address is the peer.
  dr_device *device_at(const UdpPeer &peer, const char *name = "mic-1") {
    // The address from opening only fills the slot. It is overwritten with the peer's own address
    // below, so requests arrive at the peer's socket whatever its port.
    dr_device *device = open_manual(4440, 1, name);
    EXPECT_EQ(AUD_SUCCESS,
              dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 0, &peer.address()));
    return device;
  }
  // Where a peer must send its answers: the port the set's socket is bound to, paired with the
  // loopback host, since the bound name itself may carry a host that cannot be sent to.
  aud_sockaddr set_address() {
    aud_sockaddr a{};
    aud_socket_get_name(dr_devices_get_socket(set_, DR_DEVICES_PROTOCOL_INET), &a);
    // The port is read from a as an argument, before the call rewrites a.
    aud_sockaddr_init(&a, AF_INET, "127.0.0.1", aud_sockaddr_port(&a));
    return a;
  }
  // Sends the packet held in the request's slot. The id goes along so that the set can tie the
  // number it stamps to that slot and find it again when the answer comes.
  aud_error_t send(dr_device *device, dr_request_id id) {
    return dr_devices_send_message(set_, id, dr_devices_get_request_packet(set_, id),
                                   dr_device_get_addresses(device));
  }
};

// Completions in the order they happened. The list outlives a test, so a test that reads it has to
// clear it first.
std::vector<std::pair<dr_request_id, aud_error_t>> g_completions;
void record_completion(dr_device *, dr_request_id id, aud_error_t result) {
  g_completions.emplace_back(id, result);
}

TEST_F(DeviceSet, SixteenSlotsThenNoBufsAndTheSearchGoesOnAfterTheLastTaken) {
  dr_device *device = open_manual(4440, 1, "mic-1");
  std::vector<dr_request_id> ids(16);
  for (auto &id : ids) {
    ASSERT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, nullptr, &id));
  }
  dr_request_id extra = nullptr;
  // With all sixteen slots taken, the request is refused at once with an error; nothing waits for
  // a slot.
  EXPECT_EQ(AUD_ERR_NOBUFS, dr_devices_allocate_request(set_, device, nullptr, &extra));
  // Freeing slots 3 and 9: the next request takes 3 (the search wraps from 0), then 9.
  dr_devices_cancel_request(set_, ids[9]);
  // Slot 3 is freed last and yet handed out first, so the position of the search decides and not
  // the order of release. After 3 is taken, the search goes on at 4 and reaches 9.
  dr_devices_cancel_request(set_, ids[3]);
  ASSERT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, nullptr, &extra));
  EXPECT_EQ(ids[3], extra);
  ASSERT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, nullptr, &extra));
  EXPECT_EQ(ids[9], extra);
  // Unknown ids are refused wherever a request is named.
  dr_request_slot stranger;
  // stranger has the right type but is not one of the set's slots, so refusing it cannot rest on a
  // null check.
  EXPECT_EQ(nullptr, dr_devices_get_request_packet(set_, &stranger));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_devices_complete_request(set_, &stranger, AUD_SUCCESS));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_devices_set_request_code(set_, nullptr, 1));
  EXPECT_EQ(nullptr, dr_devices_get_batch_data(set_, nullptr));
}

TEST_F(DeviceSet, PingRoundTripStampsSeqnumsAndHandsTheAnswerToItsRequest) {
  UdpPeer peer;
  dr_device *device = device_at(peer);
  g_completions.clear();
  // The two requests carry different opcodes so that the peer can tell their packets apart when it
  // checks the numbers 0 and 1.
  dr_request_id first = request_for(device, 0x0000, record_completion);
  ASSERT_EQ(AUD_SUCCESS, send(device, first));
  dr_request_id second = request_for(device, 0x1000, record_completion);
  ASSERT_EQ(AUD_SUCCESS, send(device, second));
  // The counter starts at 0; each send takes the next number.
  EXPECT_EQ(arcp(0, 0x0000, 0), peer.receive());
  EXPECT_EQ(arcp(1, 0x1000, 0), peer.receive());

  // Answers in the other order, matched by seqnum only (the opcode is not compared).
  peer.send_to(set_address(), arcp(1, 0x0777, 1));
  // Number 1 was answered first, so the second request has to complete before the first one.
  peer.send_to(set_address(), arcp(0, 0x0000, 1));
  ASSERT_TRUE(step_until([&] { return g_completions.size() == 2; }));
  EXPECT_EQ(second, g_completions[0].first);
  EXPECT_EQ(first, g_completions[1].first);
  EXPECT_EQ(AUD_SUCCESS, g_completions[0].second);
  EXPECT_EQ(AUD_SUCCESS, g_completions[1].second);
  // Completing a request is enough to give its slot back; nothing was cancelled here.
  EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));
}

TEST_F(DeviceSet, DatagramsThatAreNotAnswersToAWaitingRequestAreDropped) {
  UdpPeer peer;
  dr_device *device = device_at(peer);
  g_completions.clear();
  dr_request_id id = request_for(device, 0x0000, record_completion);
  ASSERT_EQ(AUD_SUCCESS, send(device, id));
  // Takes the request off the peer's queue and checks that a request without a body is the bare
  // 10-byte header.
  ASSERT_EQ(10u, peer.receive().size());
  // The valid reply to sequence number 0. The two size cases copy it and change one byte, so
  // nothing but the claimed size is wrong in them.
  const Bytes answer = arcp(0, 0x0000, 1);
  Bytes oversized = answer;
  oversized[3] = 11;  // claims one byte more than the datagram holds
  Bytes undersized = answer;
  undersized[3] = 9;  // claims less than a header
  const std::vector<std::pair<const char *, Bytes>> dropped = {
      {"status 0 (a request)", arcp(0, 0x0000, 0)},
      {"shorter than the header", Bytes(answer.begin(), answer.begin() + 9)},
      {"one byte", Bytes{0x28}},
      {"size above the datagram", oversized},
      {"size below the header", undersized},
      {"unknown seqnum", arcp(5, 0x0000, 1)},
  };
  for (const auto &[what, bytes] : dropped) {
    peer.send_to(set_address(), bytes);
  }
  // A good answer after them proves that everything before it was read.
  peer.send_to(set_address(), cat({answer, Bytes{0xEE}}));  // bytes past the size are ignored
  ASSERT_TRUE(step_until([&] { return !g_completions.empty(); }));
  ASSERT_EQ(1u, g_completions.size());
  EXPECT_EQ(AUD_SUCCESS, g_completions[0].second);
}

// Makes two waiting requests share one sequence number. The counter has 16 bits: slot 1 is sent
// with 0, the loop uses up 1 to 65535, and slot 0 is sent with 0 again. The answer then goes to
// slot 0, the lower slot, although slot 1 was sent first.
TEST_F(DeviceSet, AfterTheCounterWrapsAnAnswerGoesToTheFirstSlotWithItsSeqnum) {
  UdpPeer peer;
  dr_device *device = device_at(peer);
  dr_device *nowhere = open_manual(4440, 1, "no-address");
  // Without an address the sends in the loop fail before they reach the network, so the peer's
  // queue holds only the two real requests.
  dr_device_addresses_set_address_at_index(dr_device_get_addresses(nowhere), 0, nullptr);
  g_completions.clear();
  dr_request_id slot0 = request_for(device, 0x0000, record_completion);
  dr_request_id slot1 = request_for(device, 0x0000, record_completion);
  ASSERT_EQ(AUD_SUCCESS, send(device, slot1));  // seqnum 0
  // Every send takes a number, even one that has nowhere to go.
  dgcp_packet scratch{};
  // A packet outside the slots, sent with a null id: the loop moves the counter on without leaving
  // any request waiting.
  dr_device_init_packet(nowhere, &scratch, 0);
  for (int i = 1; i < 65536; i++) {
    ASSERT_EQ(AUD_ERR_INVALIDSTATE,
              dr_devices_send_message(set_, nullptr, &scratch, dr_device_get_addresses(nowhere)));
  }
  ASSERT_EQ(AUD_SUCCESS, send(device, slot0));  // seqnum 0 again
  // Both datagrams carry number 0, which shows that the failed sends were counted too, each
  // exactly once.
  EXPECT_EQ(0, seqnum_of(peer.receive()));
  EXPECT_EQ(0, seqnum_of(peer.receive()));
  peer.send_to(set_address(), arcp(0, 0x0000, 1));
  ASSERT_TRUE(step_until([&] { return !g_completions.empty(); }));
  EXPECT_EQ(slot0, g_completions[0].first);
}

TEST_F(DeviceSet, SendingToTwoAddressesSucceedsWhenOneSendDoes) {
  UdpPeer peer;
  dr_device *device = open_manual(4440, 2, "mic-2");
  aud_sockaddr unreachable{};  // no route in the test's namespace
  aud_sockaddr_init(&unreachable, AF_INET, "10.255.255.1", 4440);
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 0, &unreachable));
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 1, &peer.address()));
  dr_request_id id = request_for(device, 0x0000);
  // The first address fails and the second works. The failure must not become the result, because
  // one delivered copy is enough to get an answer.
  EXPECT_EQ(AUD_SUCCESS, send(device, id));
  EXPECT_EQ(10u, peer.receive().size());

  // Both unreachable: the first failure; no address at all: invalid state.
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 1, &unreachable));
  // The peer's address has been replaced, so no copy gets out and the network error reaches the
  // caller.
  EXPECT_EQ(AUD_ERR_NETUNREACH, send(device, id));
  dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 0, nullptr);
  dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 1, nullptr);
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, send(device, id));
}

// All sixteen slots are taken and the callback asks for another one. That succeeds only if the
// slot being completed was given back before the callback ran.
TEST_F(DeviceSet, CompletionReleasesTheSlotBeforeItsCallbackAndUsesThePresetResult) {
  dr_device *device = open_manual(4440, 1, "mic-1");
  // A lambda that becomes a plain function pointer cannot capture, so it reaches the set and the
  // results through statics. They keep their values between runs and are reset here.
  static dr_devices *s_set;
  static std::vector<aud_error_t> s_results;
  static dr_request_id s_again;
  s_set = set_;
  s_results.clear();
  s_again = nullptr;
  dr_response_callback again = [](dr_device *d, dr_request_id, aud_error_t result) {
    s_results.push_back(result);
    EXPECT_EQ(AUD_SUCCESS, dr_devices_allocate_request(s_set, d, nullptr, &s_again));
  };
  std::vector<dr_request_id> ids(16);
  for (auto &id : ids) {
    ASSERT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, device, again, &id));
  }
  // A result stored beforehand wins over the one given at completion: AUD_SUCCESS is passed in the
  // next line, but the callback sees AUD_ERR_RANGE.
  ASSERT_EQ(AUD_SUCCESS, dr_devices_set_request_result(set_, ids[4], AUD_ERR_RANGE));
  ASSERT_EQ(AUD_SUCCESS, dr_devices_complete_request(set_, ids[4], AUD_SUCCESS));
  EXPECT_EQ(std::vector<aud_error_t>{AUD_ERR_RANGE}, s_results);
  EXPECT_EQ(ids[4], s_again);  // the only free slot, taken inside the callback
  EXPECT_EQ(16u, dr_devices_num_requests_in_use(set_));
  // The slot starts clean for its next request.
  EXPECT_EQ(0u, dr_devices_get_request_code(set_, s_again));
  // Slot 5 has no stored result, so the one passed here reaches the callback unchanged.
  ASSERT_EQ(AUD_SUCCESS, dr_devices_complete_request(set_, ids[5], AUD_ERR_TIMEDOUT));
  EXPECT_EQ(AUD_ERR_TIMEDOUT, s_results.back());
}

TEST_F(DeviceSet, DeleteIsRefusedWhileADeviceIsOpenAndFreesClosedDevicesNotYetPostProcessed) {
  dr_device *a = open_manual(4440, 1, "close-then-delete");
  dr_device *b = open_manual(4440, 1, "close-then-step");
  dr_request_id held = nullptr;
  // A request left waiting on the device, to see what closing does with it.
  ASSERT_EQ(AUD_SUCCESS, dr_devices_allocate_request(set_, a, record_completion, &held));
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dr_devices_delete(set_));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_devices_delete(nullptr));

  g_deleted.clear();
  aud_log_set_callback(env_->log, record_deletions, nullptr);
  // Opens the callback sink down to debug level so that the devices' log lines reach
  // record_deletions.
  aud_log_set_threshold(env_->log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_DEBUG);
  g_completions.clear();
  dr_device_close(b);
  EXPECT_TRUE(g_deleted.empty());  // a callback inside the close may still read it
  // The step runs the work that close put off, which frees b. Device a is still open and stays.
  step();
  EXPECT_EQ(std::vector<std::string>{"close-then-step"}, g_deleted);

  dr_device_close(a);
  EXPECT_EQ(0u, dr_devices_num_requests_in_use(set_));  // released without callback
  EXPECT_TRUE(g_completions.empty());
  // No step ran after closing a, so the delete itself has to free it. Both names are then in the
  // list, in the order the devices were freed.
  ASSERT_EQ(AUD_SUCCESS, dr_devices_delete(set_));
  EXPECT_EQ((std::vector<std::string>{"close-then-step", "close-then-delete"}), g_deleted);
  aud_log_set_threshold(env_->log, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_NONE);
  ASSERT_EQ(AUD_SUCCESS, dr_devices_new_env(env_, &set_));  // for TearDown
}

TEST_F(DeviceSet, DomainChangingPutsEveryOpenDeviceIntoError) {
  dr_device *a = open_manual(4440, 1, "mic-1");
  dr_device *b = open_manual(4440, 1, "mic-2");
  dr_device_set_state(b, DR_DEVICE_INTERNAL_STATE_ACTIVE, 0, nullptr);
  enter_managed_domain();
  // One device is RESOLVED and the other ACTIVE, so the change is seen to apply whatever the state
  // of an open device.
  for (dr_device *d : {a, b}) {
    EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_ERROR, dr_device_get_internal_state(d));
    EXPECT_EQ(uint32_t{AUD_ERR_POLICY}, dr_device_get_error_code(d));
    EXPECT_STREQ("Device closed due to domain change", dr_device_get_error_message(d));
  }
}

// When the connection comes up, the set goes through its devices and starts a lookup for those
// still RESOLVING. When it goes down, the lookup is withdrawn and its id goes back to 0.
TEST_F(DeviceSet, DomainManagerConnectingGivesResolvingDevicesTheirLookup) {
  enter_managed_domain();
  EXPECT_EQ(size_t{ROUTING_DOMAIN_MAX_PACKET_SIZE}, dr_devices_get_default_request_packet_size(set_));
  // Opened by name while the Domain Manager is away: RESOLVING, no lookup yet.
  const auto open_by_name = [&](const char *name) {
    dr_device *device = nullptr;
    EXPECT_EQ(AUD_SUCCESS, dr_device_open_remote(set_, name, &device));
    return device;
  };
  dr_device *resolving = open_by_name("mic-1");
  dr_device *resolved = open_by_name("mic-2");
  // Moved on by hand, so connecting has to pass this device over; only one message is sent for the
  // three devices.
  dr_device_set_state(resolved, DR_DEVICE_INTERNAL_STATE_RESOLVED, 0, nullptr);
  // Opening accepts this name. Its length is refused only when the lookup is built, so the error
  // shows up on the device and not as the result of a call.
  dr_device *too_long = open_by_name("a-name-of-thirty-two-characters!");
  set_ddm_connected(true);
  EXPECT_TRUE(dr_devices_get_ddm_is_connected(set_));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(0x2009, sent_[0].opcode);
  // The name starts 32 bytes into the payload and is closed by a NUL.
  EXPECT_EQ(Bytes({'m', 'i', 'c', '-', '1', 0}),
            Bytes(sent_[0].payload.begin() + 32, sent_[0].payload.begin() + 38));
  EXPECT_NE(0u, dr_device_get_lookup_id(resolving));
  EXPECT_EQ(0u, dr_device_get_lookup_id(resolved));
  EXPECT_EQ(DR_DEVICE_INTERNAL_STATE_ERROR, dr_device_get_internal_state(too_long));
  EXPECT_STREQ("Creating lookup after connection to DDM", dr_device_get_error_message(too_long));

  set_ddm_connected(false);
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ(0x200A, sent_[1].opcode);
  EXPECT_EQ(0u, dr_device_get_lookup_id(resolving));
}

TEST_F(DeviceSet, NoLookupsOutsideAManagedDomain) {
  dr_device *device = open_manual(4440, 1, "mic-1");
  set_ddm_connected(true);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(0u, dr_device_get_lookup_id(device));
  // The default size depends on the domain: 0 here, ROUTING_DOMAIN_MAX_PACKET_SIZE in a managed
  // one.
  EXPECT_EQ(0u, dr_devices_get_default_request_packet_size(set_));
}

TEST_F(DeviceSet, LocalSocketGetsAUniquePathInItsDirectoryAndCarriesRequests) {
  // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
  char dir_template[] = "/tmp/dr_devices_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string dir = dir_template;
  ASSERT_EQ(AUD_SUCCESS, dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_UNIX, (dir + "/arcp").c_str()));
  EXPECT_EQ(AUD_SUCCESS,
            dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_UNIX, nullptr));  // already open
  // Only the directory of the given path is used. The set adds "/s" and six more characters: a
  // 27-byte directory gives a 35-byte path.
  const std::string path = dr_devices_get_unix_address(set_)->local.path;
  EXPECT_EQ(dir + "/s", path.substr(0, dir.size() + 2));
  EXPECT_EQ(dir.size() + 8, path.size());

  dr_devices *other = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dr_devices_new_env(env_, &other));
  ASSERT_EQ(AUD_SUCCESS,
            dr_devices_enable_protocol(other, DR_DEVICES_PROTOCOL_UNIX, (dir + "/arcp").c_str()));
  EXPECT_NE(path, dr_devices_get_unix_address(other)->local.path);
  // Copied before the delete, since the address belongs to the set that is about to go.
  const std::string other_path = dr_devices_get_unix_address(other)->local.path;
  ASSERT_EQ(AUD_SUCCESS, dr_devices_delete(other));
  struct stat st;
  EXPECT_NE(0, stat(other_path.c_str(), &st));  // the socket's file goes with the set

  // A device behind a local socket: requests go out on the local socket, answers come back on it.
  aud_socket_t device_sock = AUD_SOCKET_INVALID;
  aud_sockaddr device_addr{};
  ASSERT_EQ(AUD_SUCCESS, aud_sockaddr_init_unix(&device_addr, (dir + "/device").c_str()));
  ASSERT_EQ(AUD_SUCCESS, aud_socket_bind_datagram(&device_sock, &device_addr));
  dr_device *device = open_manual(4440, 1, "local-device");
  // The kind of address decides which socket a request leaves by; with a local path in slot 0 it
  // is the local one.
  ASSERT_EQ(AUD_SUCCESS,
            dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), 0, &device_addr));
  g_completions.clear();
  dr_request_id id = request_for(device, 0x0000, record_completion);
  ASSERT_EQ(AUD_SUCCESS, send(device, id));
  uint8_t buf[64];
  // len carries the room in the buffer into the call and the size received out of it, so it is set
  // anew before the answer is sent.
  size_t len = sizeof buf;
  aud_sockaddr from{};
  ASSERT_EQ(AUD_SUCCESS, aud_socket_wait_for_read(device_sock, nullptr));
  ASSERT_EQ(AUD_SUCCESS, aud_socket_recvfrom(device_sock, buf, &len, &from));
  EXPECT_EQ(arcp(0, 0, 0), Bytes(buf, buf + len));
  const Bytes answer = arcp(0, 0, 1);
  len = answer.size();
  ASSERT_EQ(AUD_SUCCESS, aud_socket_sendto(device_sock, answer.data(), &len, &from));
  // The device takes the answer from its own path.
  EXPECT_TRUE(step_until([&] { return !g_completions.empty(); }));
  ASSERT_EQ(1u, g_completions.size());
  EXPECT_EQ(AUD_SUCCESS, g_completions[0].second);
  aud_socket_close(&device_sock);
  unlink((dir + "/device").c_str());
  // The order matters: the set refuses to be deleted while a device is open, and its socket file
  // has to go before rmdir can succeed.
  dr_device_close(device);
  ASSERT_EQ(AUD_SUCCESS, dr_devices_delete(set_));
  ASSERT_EQ(AUD_SUCCESS, dr_devices_new_env(env_, &set_));
  EXPECT_EQ(0, rmdir(dir.c_str()));  // nothing of the sockets is left behind
}

TEST_F(DeviceSet, LocalSocketPathsAndProtocolsThatAreRefused) {
  const std::string too_long = "/tmp/" + std::string(99, 'p');  // 104 bytes
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER,
            dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_UNIX, too_long.c_str()));
  EXPECT_EQ(AUD_ERR_NODATA,
            dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_UNIX, "/nonexistent-dir-of-test/arcp"));
  // Neither refused path leaves a half-opened socket behind.
  EXPECT_EQ(AUD_SOCKET_INVALID, dr_devices_get_socket(set_, DR_DEVICES_PROTOCOL_UNIX));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_devices_enable_protocol(set_, 3, nullptr));
  EXPECT_EQ(AUD_SUCCESS, dr_devices_enable_protocol(set_, DR_DEVICES_PROTOCOL_INET, nullptr));
}

TEST(DeviceSetOnDapi, CreatedOnADapiAndRefusedWithout) {
  dr_devices *set = nullptr;
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_devices_new_dapi(nullptr, &set));
  dapi *api = nullptr;
  ASSERT_EQ(AUD_SUCCESS, dapi_new(&api));
  ASSERT_EQ(AUD_SUCCESS, dr_devices_new_dapi(api, &set));
  // The dapi starts in the ad-hoc domain, without a Domain Manager.
  daved_domain_uuid uuid = dr_devices_get_domain_uuid(set);
  EXPECT_EQ(0xFF, uuid.data[0]);
  EXPECT_FALSE(dr_devices_get_ddm_is_connected(set));
  dr_devices_set_context(set, api);
  EXPECT_EQ(api, dr_devices_get_context(set));
  // The set goes before the dapi it was created on.
  EXPECT_EQ(AUD_SUCCESS, dr_devices_delete(set));
  dapi_delete(api);
}

}  // namespace
}  // namespace routing_device_test
