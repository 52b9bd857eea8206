// A routing device's addresses on the scripted DNS-SD fake: the resolve of
// the ARCP service, the address query that follows it, interface checks, the
// "safe" key, closing, and the readiness check before a socket is read.
#include "device_test_support.h"
#include "dr_addresses.h"
#include "fake_dns_sd.h"
#include "net_links.h"

#include <algorithm>
#include <cerrno>

namespace routing_device_test {
namespace {

using Kind = daved_test::FakeDnsSd::Kind;
using routing_test::cat;

// ARCP 2.8.9 (the device keeps 0x280D until it reads a version) and a router version.
const Bytes kTxt = txt_record({"arcp_vers=2.8.9", "router_vers=1.2.3"});

// The fixture's device has two empty slots, 0 and 1. A test starts a resolve, queues answers on
// the fake under the operation's id, and then has the slot's socket processed, either directly
// through process() or by running the loop.
class DeviceAddresses : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    device_ = open_slots(2);
    addresses_ = dr_device_get_addresses(device_);
  }
  void TearDown() override {
    // The poll hook is set without naming a device, so it would carry over into later tests.
    // Resetting it here also covers a test that stops at a failed ASSERT.
    dr_device_addresses_set_poll_for_testing(nullptr);
    DeviceTest::TearDown();
  }
  // A device with count empty address slots (opened with manual addresses, which are then taken back).
  dr_device *open_slots(unsigned count) {
    // Setting an address to null empties the slot but keeps it, so the device still has count
    // slots. A failed open skips the loop and is handed on as null.
    dr_device *device = open_manual(4440, count, "mic-1");
    for (unsigned i = 0; device != nullptr && i < count; i++) {
      dr_device_addresses_set_address_at_index(dr_device_get_addresses(device), i, nullptr);
    }
    return device;
  }
  // The address changes the device reported (after the loop ran its post-processing).
  int address_changes() {
    // The count covers everything in the recorder, not just this step, so an expected 1 means
    // exactly one address change so far.
    step();
    return int(std::count_if(recorder().changes.begin(), recorder().changes.end(),
                             [](uint32_t c) { return (c & DR_DEVICE_CHANGE_ADDRESSES) != 0; }));
  }
  // kTxt's 2.8.9 is packed as 0x2809. The device starts with another value, so this tells whether
  // a TXT record was taken.
  bool versions_read(dr_device *device) { return dr_device_get_arcp_version(device) == 0x2809; }
  // The operation started last. Once process() has moved a slot on from its resolve, this is the
  // address query, so answers have to be queued in step with the slot's stage.
  const daved_test::FakeDnsSd::Op &last_op() { return fake_.ops().back(); }
  aud_error_t process(unsigned index = 0) { return dr_device_address_process_socket(addresses_, index); }
  // Only queues the answer; nothing reaches the slot until its socket is processed. It goes to the
  // latest operation, so call it before anything else is started.
  void resolve_answer(uint32_t ifindex, uint16_t port = 4455, const Bytes &txt = kTxt,
                      const char *host = "mic-1.local.") {
    fake_.queue_resolve(last_op().id, 0, ifindex, "mic-1._netaudio-arc._udp.local.", host, port, txt);
  }
  // A slot without a valid address reads as "none", which keeps a null pointer away from the
  // formatter.
  std::string address_text(unsigned index = 0) {
    const aud_sockaddr *a = dr_device_addresses_address_at_index(addresses_, index);
    char buf[64] = "";
    if (a == nullptr) {
      return "none";
    }
    const std::string text = aud_sockaddr_to_string(a, buf, sizeof buf);
    return text.substr(0, text.find(' '));  // without the length note
  }
  // The index is taken from the device set's own loopback entry, so the test assumes no fixed
  // number.
  uint32_t lo_index() { return uint32_t(dr_devices_get_localhost(set_)->index); }

  // As a member it exists before SetUp() opens a device and until after TearDown() is done.
  daved_test::FakeDnsSd fake_;
  dr_device *device_ = nullptr;
  dr_device_addresses *addresses_ = nullptr;
};

TEST_F(DeviceAddresses, ALoopbackAnswerGivesTheLoopbackAddressWithoutAQuery) {
  // Interface 0 leaves the interface open; the slot is not tied to one until an answer arrives.
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  const auto &op = fake_.op(0);
  EXPECT_EQ(Kind::resolve, op.kind);
  EXPECT_EQ(0u, op.flags);
  EXPECT_EQ("mic-1", op.name);
  EXPECT_EQ("_netaudio-arc._udp.", op.regtype);
  EXPECT_EQ("local", op.domain);
  EXPECT_EQ(uint32_t{DR_DEVICE_ADDRESS_RESOLVING}, dr_device_addresses_get_flags(addresses_, 0));
  resolve_answer(lo_index());
  // Through the runtime: the set watches the resolve's socket.
  ASSERT_TRUE(step_until([&] { return address_changes() == 1; }));
  EXPECT_EQ("127.0.0.1:4455", address_text());
  EXPECT_EQ(1u, dr_device_addresses_num_valid_addresses(addresses_));
  EXPECT_EQ(1u, fake_.ops().size());  // no address query
  // The resolve is released as soon as the address is known.
  EXPECT_EQ(0u, fake_.live_refs());
  EXPECT_TRUE(versions_read(device_));
}

TEST_F(DeviceAddresses, AnotherInterfaceGoesOnToALongLivedMulticastAddressQuery) {
  // Slot 1 is used so that a result stored under the wrong index shows up; slot 0 is checked to be
  // still empty at the end.
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 1, 0));
  resolve_answer(7);
  EXPECT_EQ(AUD_SUCCESS, process(1));
  EXPECT_EQ(7u, dr_device_addresses_get_interface_index(addresses_, 1));  // adopted from the first answer
  const auto &query = last_op();
  ASSERT_EQ(Kind::query, query.kind);
  // The DNS-SD flags for a long-lived query (0x100) and for forced multicast (0x400).
  EXPECT_EQ(0x500u, query.flags);
  // The query itself goes out on every interface, although the slot has adopted 7. The restriction
  // is applied to the answers instead.
  EXPECT_EQ(0u, query.ifindex);
  EXPECT_EQ("mic-1.local.", query.name);
  // Type 1 is an A record and class 1 is IN.
  EXPECT_EQ(1, query.rrtype);
  EXPECT_EQ(1, query.rrclass);
  EXPECT_EQ(1u, fake_.live_refs());  // the resolve has ended
  EXPECT_EQ(0, address_changes());

  // The slot belongs to interface 7, so this record is passed over without an error and the query
  // stays open.
  fake_.queue_record(query.id, kDNSServiceFlagsAdd, 8, 1, {10, 11, 0, 5});  // another interface
  EXPECT_EQ(AUD_SUCCESS, process(1));                                       // still pending
  EXPECT_EQ(uint32_t{DR_DEVICE_ADDRESS_QUERYING}, dr_device_addresses_get_flags(addresses_, 1));
  fake_.queue_record(query.id, kDNSServiceFlagsAdd, 7, 1, {10, 10, 0, 5});
  EXPECT_EQ(AUD_SUCCESS, process(1));
  EXPECT_EQ("10.10.0.5:4455", address_text(1));
  EXPECT_EQ("none", address_text(0));
  EXPECT_EQ(1, address_changes());
  EXPECT_EQ(0u, fake_.live_refs());
}

TEST_F(DeviceAddresses, AnswersThatFailTheResolve) {
  struct Case {
    const char *what;
    Bytes txt;
    Bytes a_record;
    aud_error_t expected;
  };
  // An empty A record means that the case has to fail in the resolve already. The last two get
  // through it with a good TXT record and fail in the query, because an IPv4 address is exactly 4
  // bytes.
  const Case cases[] = {
      {"empty TXT record: no versions", {}, {}, AUD_ERR_DNSSDFAIL},
      {"no router version", txt_record({"arcp_vers=2.8.9"}), {}, AUD_ERR_DNSSDFAIL},
      {"A record of 16 bytes", kTxt, Bytes(16, 0xfe), AUD_ERR_INVALIDDATA},
      {"A record of 3 bytes", kTxt, {10, 0, 0}, AUD_ERR_INVALIDDATA},
  };
  for (const Case &c : cases) {
    // A new device for each case, so that the error, flags and versions of the previous one cannot
    // pass for this one's.
    dr_device *device = open_slots(1);
    dr_device_addresses *addresses = dr_device_get_addresses(device);
    // Opening the device and emptying its slot may have reported changes; they must not count
    // against the zero expected below.
    recorder().changes.clear();
    ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses, 0, 0));
    // Interface 7 is not loopback, so a good answer leads to an address query rather than straight
    // to an address.
    fake_.queue_resolve(last_op().id, 0, 7, "mic-1._netaudio-arc._udp.local.", "mic-1.local.", 4440, c.txt);
    aud_error_t result = dr_device_address_process_socket(addresses, 0);
    if (!c.a_record.empty()) {
      ASSERT_EQ(AUD_SUCCESS, result) << c.what;
      fake_.queue_record(last_op().id, kDNSServiceFlagsAdd, 7, 1, c.a_record);
      result = dr_device_address_process_socket(addresses, 0);
    }
    EXPECT_EQ(c.expected, result) << c.what;
    EXPECT_EQ(c.expected, dr_device_addresses_get_error(addresses)) << c.what;
    EXPECT_EQ(nullptr, dr_device_addresses_address_at_index(addresses, 0)) << c.what;
    EXPECT_EQ(0u, dr_device_addresses_get_flags(addresses, 0)) << c.what;  // stopped
    EXPECT_EQ(0, address_changes()) << c.what;
    dr_device_close(device);
  }
}

TEST_F(DeviceAddresses, AnswersFromAnotherInterfaceAreIgnoredButLoopbackIsNot) {
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 7));
  EXPECT_EQ(7u, fake_.op(0).ifindex);
  // Each answer has its own port, so the final address shows which one was taken.
  resolve_answer(8, 1111);
  EXPECT_EQ(AUD_SUCCESS, process());
  EXPECT_EQ(uint32_t{DR_DEVICE_ADDRESS_RESOLVING},
            dr_device_addresses_get_flags(addresses_, 0));  // still waiting
  // An ignored answer is ignored as a whole: its TXT record is not read either.
  EXPECT_FALSE(versions_read(device_));
  // The slot is tied to interface 7, yet a loopback answer is accepted.
  resolve_answer(lo_index(), 2222);
  EXPECT_EQ(AUD_SUCCESS, process());
  EXPECT_EQ("127.0.0.1:2222", address_text());

  // The query's answers are checked the same way; a second resolve answer is not taken.
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 1, 0));
  // Both answers are waiting when the slot is processed once. The first one ties the slot to
  // interface 9 and starts the query; port 3333 and the name "mic-1.local." show that the second
  // changed nothing.
  resolve_answer(9, 3333);
  resolve_answer(9, 4444, kTxt, "other.local.");
  EXPECT_EQ(AUD_SUCCESS, process(1));
  EXPECT_EQ("mic-1.local.", last_op().name);
  // Of these three records only the last fits: the first comes from interface 8, and the second
  // lacks the add flag. The last byte of each address tells them apart.
  fake_.queue_record(last_op().id, kDNSServiceFlagsAdd, 8, 1, {10, 10, 0, 8});
  fake_.queue_record(last_op().id, 0, 9, 1, {10, 10, 0, 1});  // a removal
  fake_.queue_record(last_op().id, kDNSServiceFlagsAdd, 9, 1, {10, 10, 0, 9});
  EXPECT_EQ(AUD_SUCCESS, process(1));
  EXPECT_EQ("10.10.0.9:3333", address_text(1));
}

// The slot's link removed and made anew: its answers come under a new index,
// and are taken, since the interface keeps its name.
TEST_F(DeviceAddresses, AnInterfaceMadeAnewIsFollowedByItsName) {
  ASSERT_TRUE(daved_test::add_veth_pair("rta0", "rta1"));
  const uint32_t before = uint32_t(daved_test::link_index("rta0"));
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, before));
  // Deleting one end of a veth pair removes the other too, so both names are free for the new
  // pair.
  ASSERT_TRUE(daved_test::run_ip({"link", "del", "rta0"}));
  ASSERT_TRUE(daved_test::add_veth_pair("rta0", "rta1"));
  const uint32_t after = uint32_t(daved_test::link_index("rta0"));
  // With the same index again, the answer would be accepted without any look at the name and the
  // test would show nothing.
  ASSERT_NE(after, before);
  resolve_answer(after);
  EXPECT_EQ(AUD_SUCCESS, process());
  EXPECT_EQ(uint32_t{DR_DEVICE_ADDRESS_QUERYING}, dr_device_addresses_get_flags(addresses_, 0));
  // The slot takes over the new index, which the answers to its address query are then compared
  // with.
  EXPECT_EQ(after, dr_device_addresses_get_interface_index(addresses_, 0));
  ASSERT_TRUE(daved_test::run_ip({"link", "del", "rta0"}));
}

TEST_F(DeviceAddresses, TheSafeKeyMarksSafeModeInsteadOfReadingVersions) {
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  // A TXT entry starts with its length: 6 for "safe=1". The record has no versions, which would
  // fail the resolve if the key were not there.
  resolve_answer(lo_index(), 4440, cat({{6}, Bytes{'s', 'a', 'f', 'e', '=', '1'}}));
  EXPECT_EQ(AUD_SUCCESS, process());
  EXPECT_TRUE(device_->safe_mode);
  EXPECT_FALSE(versions_read(device_));
  EXPECT_EQ("127.0.0.1:4440", address_text());
}

TEST_F(DeviceAddresses, CloseStopsBothStagesAndKeepsWhatWasFound) {
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  const aud_sockaddr manual = [] {
    aud_sockaddr a{};
    aud_sockaddr_init(&a, AF_INET, "10.10.0.3", 4440);
    return a;
  }();
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 1, 0));
  // This reaches slot 1 because its resolve was started last; slot 0's is still waiting for an
  // answer.
  resolve_answer(7);
  ASSERT_EQ(AUD_SUCCESS, process(1));  // slot 1 now queries
  // Slot 0's resolve and slot 1's query. Slot 1's own resolve was released when its query started.
  EXPECT_EQ(2u, fake_.live_refs());
  dr_device_addresses_close(addresses_);
  EXPECT_EQ(0u, fake_.live_refs());
  EXPECT_EQ(0u, dr_device_addresses_get_flags(addresses_, 0));
  EXPECT_EQ(0u, dr_device_addresses_get_flags(addresses_, 1));
  // A closed slot has no operation left, so there is no socket to process.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, process(0));

  // A manual address stops a resolve too, and stays through a close.
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_set_address_at_index(addresses_, 0, &manual));
  EXPECT_EQ(0u, fake_.live_refs());
  dr_device_addresses_close(addresses_);
  EXPECT_EQ("10.10.0.3:4440", address_text());
  // The device has slots 0 and 1, so index 2 is the first one out of range.
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_addresses_set_address_at_index(addresses_, 2, &manual));
}

// The hook is a plain function and cannot carry state, so the count is global and is reset before
// each use.
int g_poll_calls = 0;
// The first call fails with EINTR and later ones reach the real poll(), so a caller gets a result
// only if it tries again.
int poll_interrupted_once(pollfd *fds, nfds_t count, int timeout) {
  if (g_poll_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return poll(fds, count, timeout);
}
int poll_fails(pollfd *, nfds_t, int) {
  g_poll_calls++;
  errno = ENOMEM;
  return -1;
}

TEST_F(DeviceAddresses, ASocketIsReadOnlyWhenPollSaysItIsReadable) {
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  // Not readable: refused without reading (a read would block the runtime).
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, process());
  // Being refused does not end the resolve; the slot goes on waiting for its answer.
  EXPECT_EQ(uint32_t{DR_DEVICE_ADDRESS_RESOLVING}, dr_device_addresses_get_flags(addresses_, 0));

  resolve_answer(lo_index());
  g_poll_calls = 0;
  dr_device_addresses_set_poll_for_testing(poll_fails);
  EXPECT_EQ(AUD_ERR_NOMEMORY, process());
  // One call only: an error other than EINTR is returned at once, here ENOMEM as AUD_ERR_NOMEMORY.
  EXPECT_EQ(1, g_poll_calls);
  EXPECT_EQ("none", address_text());  // nothing was read

  g_poll_calls = 0;
  dr_device_addresses_set_poll_for_testing(poll_interrupted_once);
  // The answer queued above is still there after the failed poll, so it need not be queued again.
  EXPECT_EQ(AUD_SUCCESS, process());
  // The interrupted call and its repeat both happen within one process().
  EXPECT_EQ(2, g_poll_calls);
  EXPECT_EQ("127.0.0.1:4455", address_text());
}

TEST_F(DeviceAddresses, ResolveRefusalsAndSlotLimits) {
  // The error is used up by the next start, which is why the resolve further down succeeds.
  fake_.start_errors = {kDNSServiceErr_Unknown};
  EXPECT_EQ(AUD_ERR_DNSSDFAIL, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  EXPECT_EQ(0u, dr_device_addresses_get_flags(addresses_, 0));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dr_device_addresses_resolve_address_at_index(addresses_, 2, 0));
  // A refused address query ends the pass with the DNS-SD failure.
  ASSERT_EQ(AUD_SUCCESS, dr_device_addresses_resolve_address_at_index(addresses_, 0, 0));
  resolve_answer(7);
  // Set only after the resolve has started, so that it hits the address query.
  fake_.start_errors = {kDNSServiceErr_Unknown};
  EXPECT_EQ(AUD_ERR_DNSSDFAIL, process());
  // The resolve is released as well, although no query took its place.
  EXPECT_EQ(0u, fake_.live_refs());

  // Three slots are refused, while none at all is valid and gives an object that has to be deleted
  // like any other.
  EXPECT_EQ(nullptr, dr_device_addresses_new(device_, 3));
  dr_device_addresses *none = dr_device_addresses_new(device_, 0);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0u, dr_device_addresses_num_addresses(none));
  EXPECT_EQ(nullptr, dr_device_addresses_address_at_index(none, 0));
  dr_device_addresses_delete(none);
  EXPECT_EQ(0u, dr_device_addresses_num_addresses(nullptr));
  EXPECT_EQ(nullptr, dr_device_addresses_address_at_index(addresses_, 0));  // an invalid slot
}

}  // namespace
}  // namespace routing_device_test
