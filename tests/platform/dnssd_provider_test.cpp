// The DNS-SD provider against the multicast DNS responder stand-in, inside
// the test's private network namespace (and a peer namespace behind veth
// pairs where two interfaces are needed).
#include "daved_dns_sd.h"
#include "daved_dns_sd_seam.h"
#include "multicast_dns_responder.h"
#include "netns_check.h"
#include "peer_netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using daved_hostsim::MdnsService;
using daved_hostsim::MulticastDnsResponder;
using daved_hostsim::MulticastDnsResponderOptions;

// One callback's arguments, copied because the library's pointers are good only during the
// callback. For a browse name holds the instance, for a resolve or a query the full name; fields a
// callback does not supply stay empty or zero.
struct Event {
  DNSServiceRef ref;
  DNSServiceFlags flags;
  uint32_t ifindex;
  DNSServiceErrorType error;
  std::string name;
  std::string type;
  std::string domain;
  std::string host;
  // As delivered, in network byte order; compare it with htons().
  uint16_t port = 0;
  // The raw TXT record of a resolve, or the record data of a query.
  std::vector<uint8_t> data;
  uint16_t rrtype = 0;
};

// The events of one or more operations, in order of arrival. It is passed as the callback context
// and must live as long as replies are being processed.
struct Log {
  std::vector<Event> events;
  std::function<void(const Event &)> hook;
  void add(Event e) {
    // Stored before the hook runs, so an event whose hook ends the operation or its connection is
    // still counted.
    events.push_back(e);
    if (hook) {
      hook(events.back());
    }
  }
  // Counts the events whose masked flags equal the value: (Add, Add) counts the adds and (Add, 0)
  // the removals.
  size_t count(uint32_t flags_mask, uint32_t flags_value) const {
    size_t n = 0;
    for (const auto &e : events) {
      n += (e.flags & flags_mask) == flags_value;
    }
    return n;
  }
};

void on_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
               const char *name, const char *type, const char *domain, void *ctx) {
  static_cast<Log *>(ctx)->add({ref, flags, ifindex, err, name, type, domain, "", 0, {}, 0});
}

void on_resolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
                const char *fullname, const char *host, uint16_t port, uint16_t txtlen,
                const unsigned char *txt, void *ctx) {
  // The TXT record is copied by its length, as it may hold any bytes. The port is kept as it came.
  static_cast<Log *>(ctx)->add(
      {ref, flags, ifindex, err, fullname, "", "", host, port, std::vector<uint8_t>(txt, txt + txtlen), 0});
}

void on_query(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
              const char *fullname, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata, uint32_t,
              void *ctx) {
  // The class and the TTL are dropped; no test looks at them.
  const auto *p = static_cast<const uint8_t *>(rdata);
  static_cast<Log *>(ctx)->add(
      {ref, flags, ifindex, err, fullname, "", "", "", 0, std::vector<uint8_t>(p, p + rdlen), rrtype});
}

// Processes replies of `ref` until done() holds; bounded, since the answers
// come over the (namespaced) network in real time.
bool pump_until(DNSServiceRef ref, const std::function<bool()> &done, int timeout_ms = 30000,
                uint64_t advance_us = 0) {
  // The deadline runs on real time, also when the engine's clock is advanced. Callers that only
  // want time to pass give a condition that never holds and ignore the false result.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested first, so one that already holds returns true without reading a reply
  // or moving the clock.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    // Done once a turn, and a quiet turn lasts about 20 ms. Pumping for 300 ms with 1100000 µs a
    // turn therefore takes the engine through some 16 seconds.
    if (advance_us != 0) {
      daved_dns_sd_test_advance_clock(advance_us);
    }
    pollfd p{DNSServiceRefSockFD(ref), POLLIN, 0};
    // Replies are processed only when the descriptor is readable. The short wait lets the
    // condition and the deadline be checked again, and an error from the library ends the pump
    // with false.
    if (::poll(&p, 1, 20) == 1 && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) {
      return false;
    }
  }
  return true;
}

uint32_t lo_index() {
  return if_nametoindex("lo");
}

// The multicast DNS group in host byte order; send() converts it.
constexpr uint32_t kMdnsGroup = 0xE00000FB;

// Sends datagrams from port 5353 (of `local`), by default to the multicast
// DNS group, as a responder on the link does.
class GroupSender {
 public:
  explicit GroupSender(uint32_t local = INADDR_ANY) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // The engine and the responder use port 5353 too. Both options must be set before the bind, or
    // the port could not be shared.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5353);
    me.sin_addr.s_addr = htonl(local);
    // A constructor cannot return the failure, so it is kept for ok(), which tests check before
    // they rely on the sender.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0;
  }
  ~GroupSender() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  GroupSender(const GroupSender &) = delete;
  GroupSender &operator=(const GroupSender &) = delete;
  bool ok() const { return bound_; }
  bool send(const std::vector<uint8_t> &p, uint32_t address = kMdnsGroup) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(address);
    // True only if the whole datagram was taken; it says nothing about anyone receiving it.
    return ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(p.size());
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A response of browse answers for "_netaudio-cmc._udp.local.", written out
// without compression: instance labels (raw bytes), their TTL, and whether
// the cache-flush bit is set.
struct PtrAnswer {
  // The bytes of one label, which may include a NUL or a dot. The length goes into a single byte,
  // and a label holds at most 63.
  std::string instance;
  // Seconds; 0 makes the answer a goodbye.
  uint32_t ttl = 120;
  bool cache_flush = false;
};

std::vector<uint8_t> ptr_response(const std::vector<PtrAnswer> &answers) {
  // The type name in wire form, 26 bytes: 14 for the first label with its length, 5 for "_udp", 6
  // for "local" and the root.
  const std::vector<uint8_t> type = {13,  '_', 'n', 'e', 't', 'a', 'u', 'd', 'i', 'o', '-', 'c', 'm',
                                     'c', 4,   '_', 'u', 'd', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0};
  // Flags 0x84 mark an authoritative response. Only the low byte of the answer count is filled in,
  // so a packet can carry at most 255 answers.
  std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, static_cast<uint8_t>(answers.size()), 0, 0, 0, 0};
  for (const auto &a : answers) {
    p.insert(p.end(), type.begin(), type.end());
    const uint32_t t = a.ttl;
    // The data is the instance label put in front of the type name: for "a" it is 1 + 1 + 26 = 28
    // bytes. The high byte of the length is written as 0, which holds because a label of 63 gives
    // only 90.
    const size_t rdlen = 1 + a.instance.size() + type.size();
    // Type 12 is PTR. The cache-flush bit is the top bit of the class, so it turns the class bytes
    // 0 1 into 0x80 1.
    p.insert(p.end(),
             {0, 12, static_cast<uint8_t>(a.cache_flush ? 0x80 : 0), 1, static_cast<uint8_t>(t >> 24),
              static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0,
              static_cast<uint8_t>(rdlen), static_cast<uint8_t>(a.instance.size())});
    p.insert(p.end(), a.instance.begin(), a.instance.end());
    p.insert(p.end(), type.begin(), type.end());
  }
  return p;
}

// The host name is made from the port, so services that need hosts of their own must be given
// different ports. Port 4440 gives "host-4440"; the two TXT items take 10 + 20 = 30 bytes on the
// wire.
MdnsService cmc(const std::string &instance, uint16_t port = 8800) {
  MdnsService s;
  s.instance = instance;
  s.type = "_netaudio-cmc._udp";
  s.subtypes = {"KestovAu"};
  s.host = "host-" + std::to_string(port);
  s.port = port;
  s.txt = {"txtvers=1", "id=0011223344556677"};
  return s;
}

class DnssdProvider : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daved_test::in_private_netns()); }
  void TearDown() override {
    // Runs after the test body, whose local logs are gone by then. That is fine because callbacks
    // come only from DNSServiceProcessResult, which is not called here.
    for (auto r : refs_) {
      DNSServiceRefDeallocate(r);
    }
  }
  // Hands over a reference for TearDown to release. For a shared connection only the connection is
  // given, as its release ends the operations on it.
  DNSServiceRef keep(DNSServiceRef r) {
    refs_.push_back(r);
    return r;
  }
  std::vector<DNSServiceRef> refs_;
};

TEST_F(DnssdProvider, BrowseReportsAddsOnceAndRemovesAfterGoodbye) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  const int id = responder.add_service(cmc("dev1"));
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &log));
  keep(browse);
  // The browse named no interface, so the event must say where the answer was heard: on loopback,
  // the link used in this namespace. Type and domain come back with a closing dot although they
  // were given without one.
  ASSERT_TRUE(pump_until(browse, [&] { return !log.events.empty(); }));
  const Event &add = log.events[0];
  EXPECT_EQ(kDNSServiceErr_NoError, add.error);
  EXPECT_EQ(kDNSServiceFlagsAdd, add.flags);
  EXPECT_EQ(lo_index(), add.ifindex);
  EXPECT_EQ("dev1", add.name);
  EXPECT_EQ("_netaudio-cmc._udp.", add.type);
  EXPECT_EQ("local.", add.domain);

  // Repeated answers (the next scheduled query) add nothing new.
  pump_until(
      browse, [] { return false; }, 300, 1100000);
  EXPECT_EQ(1u, log.count(kDNSServiceFlagsAdd, kDNSServiceFlagsAdd));

  responder.remove_service(id);
  // A goodbye does not remove a record at once but leaves it one more second, so the clock is
  // moved on by 200 ms a turn. An event without Add is the removal.
  ASSERT_TRUE(pump_until(
      browse, [&] { return log.count(kDNSServiceFlagsAdd, 0) == 1; }, 30000, 200000));
  EXPECT_EQ("dev1", log.events.back().name);
  EXPECT_EQ(lo_index(), log.events.back().ifindex);
}

TEST_F(DnssdProvider, SubtypeBrowseFindsOnlyTheSubtypeAndAnswersTheBaseType) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("with-sub", 8801));
  MdnsService plain = cmc("plain", 8802);
  // Same type, but not registered under the subtype, so the browse must not report it.
  plain.subtypes.clear();
  responder.add_service(plain);
  DNSServiceRef conn = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceCreateConnection(&conn));
  keep(conn);
  Log log;
  // With ShareConnection the reference is read as well as written: the connection goes in and a
  // new reference for the browse comes out.
  DNSServiceRef browse = conn;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_netaudio-cmc._udp.,KestovAu",
                             "local", on_browse, &log));
  ASSERT_NE(conn, browse);
  // Both references share the connection's descriptor, but replies can be processed through the
  // connection only.
  EXPECT_EQ(DNSServiceRefSockFD(conn), DNSServiceRefSockFD(browse));
  EXPECT_EQ(kDNSServiceErr_BadReference, DNSServiceProcessResult(browse));
  ASSERT_TRUE(pump_until(conn, [&] { return !log.events.empty(); }));
  pump_until(
      conn, [] { return false; }, 300);
  // The extra 300 ms give the instance without the subtype time to turn up wrongly.
  ASSERT_EQ(1u, log.events.size());
  EXPECT_EQ("with-sub", log.events[0].name);
  // The subtype is not part of the reported type, so the event can be passed straight to a
  // resolve.
  EXPECT_EQ("_netaudio-cmc._udp.", log.events[0].type);
  // The callback gets the reference of the browse, not that of the connection whose replies were
  // processed.
  EXPECT_EQ(browse, log.events[0].ref);
}

TEST_F(DnssdProvider, ResolveGivesEscapedNameHostPortAndRawTxtOnTheInterface) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("Dev 1.x", 4440));
  Log log;
  DNSServiceRef resolve = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceResolve(&resolve, 0, lo_index(), "Dev 1.x",
                                                      "_netaudio-cmc._udp.", "local", on_resolve, &log));
  keep(resolve);
  ASSERT_TRUE(pump_until(resolve, [&] { return !log.events.empty(); }));
  const Event &r = log.events[0];
  // A space becomes \032 and a dot inside the instance becomes \. so that it is not taken for a
  // label boundary. The 1 after \032 is the next character of the name.
  EXPECT_EQ("Dev\\0321\\.x._netaudio-cmc._udp.local.", r.name);
  EXPECT_EQ("host-4440.local.", r.host);
  EXPECT_EQ(htons(4440), r.port);
  EXPECT_EQ(lo_index(), r.ifindex);
  const std::vector<uint8_t> txt = {9,   't', 'x', 't', 'v', 'e', 'r', 's', '=', '1',
                                    19,  'i', 'd', '=', '0', '0', '1', '1', '2', '2',
                                    '3', '3', '4', '4', '5', '5', '6', '6', '7', '7'};
  EXPECT_EQ(txt, r.data);
  uint8_t len = 0;
  // Asked for as "ID" while the record says "id": keys are compared without regard to case.
  const void *v = TXTRecordGetValuePtr(static_cast<uint16_t>(r.data.size()), r.data.data(), "ID", &len);
  ASSERT_NE(nullptr, v);
  // The value points into the record and is not terminated, so its length is needed to read it.
  EXPECT_EQ("0011223344556677", std::string(static_cast<const char *>(v), len));
  pump_until(
      resolve, [] { return false; }, 200, 1100000);
  EXPECT_EQ(1u, log.events.size()) << "an unchanged answer is not reported again";
}

TEST_F(DnssdProvider, QueryRecordGivesDecompressedDataIdenticalForAddAndRemove) {
  MulticastDnsResponderOptions opt;
  // Applies to the SRV and A records, which makes them expire while the TXT record lives on.
  opt.host_ttl = 2;
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1", 0x1234));
  Log a_log, srv_log, txt_log;
  DNSServiceRef a = nullptr, srv = nullptr, txt = nullptr;
  ASSERT_EQ(
      kDNSServiceErr_NoError,
      DNSServiceQueryRecord(&a, kDNSServiceFlagsLongLivedQuery | kDNSServiceFlagsForceMulticast, 0,
                            "host-4660.local", kDNSServiceType_A, kDNSServiceClass_IN, on_query, &a_log));
  keep(a);
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&srv, 0, 0, "dev1._netaudio-cmc._udp.local.", kDNSServiceType_SRV,
                                  kDNSServiceClass_IN, on_query, &srv_log));
  keep(srv);
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&txt, 0, 0, "dev1._netaudio-cmc._udp.local.", kDNSServiceType_TXT,
                                  kDNSServiceClass_IN, on_query, &txt_log));
  keep(txt);
  // Each operation has its own descriptor here, so each is pumped by itself.
  ASSERT_TRUE(pump_until(a, [&] { return !a_log.events.empty(); }));
  EXPECT_EQ((std::vector<uint8_t>{127, 0, 0, 1}), a_log.events[0].data);
  EXPECT_EQ("host-4660.local.", a_log.events[0].name);
  ASSERT_TRUE(pump_until(srv, [&] { return !srv_log.events.empty(); }));
  // Priority, weight, port 0x1234 and then the host written out in full: a compression pointer
  // would mean nothing outside its packet.
  const std::vector<uint8_t> srv_data = {0,   0,   0,   0,   0x12, 0x34, 9,   'h', 'o', 's', 't', '-',
                                         '4', '6', '6', '0', 5,    'l',  'o', 'c', 'a', 'l', 0};
  EXPECT_EQ(srv_data, srv_log.events[0].data);
  EXPECT_EQ(kDNSServiceType_SRV, srv_log.events[0].rrtype);
  ASSERT_TRUE(pump_until(txt, [&] { return !txt_log.events.empty(); }));
  EXPECT_EQ(30u, txt_log.events[0].data.size());

  // The responder falls silent: the 2 s SRV and A records expire, the TXT
  // record (4500 s) stays.
  responder.set_silent(true);
  // Half a second a turn, so the two-second records run out after about four turns. Nobody answers
  // the questions meant to refresh them.
  ASSERT_TRUE(pump_until(
      srv, [&] { return srv_log.events.size() == 2; }, 30000, 500000));
  EXPECT_EQ(0u, srv_log.events[1].flags & kDNSServiceFlagsAdd);
  // The removal carries the same bytes as the add, which lets an owner find the record to drop by
  // comparing data.
  EXPECT_EQ(srv_log.events[0].data, srv_log.events[1].data);
  // No clock advance is needed: the engine's time has already passed the A record's end as well.
  ASSERT_TRUE(pump_until(a, [&] { return a_log.events.size() == 2; }));
  EXPECT_EQ(a_log.events[0].data, a_log.events[1].data);
  pump_until(
      txt, [] { return false; }, 100);
  EXPECT_EQ(1u, txt_log.events.size());
}

TEST_F(DnssdProvider, RecordsLiveOnWhileTheResponderConfirmsThem) {
  MulticastDnsResponderOptions opt;
  opt.host_ttl = 10;
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1"));
  Log log;
  DNSServiceRef srv = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&srv, 0, 0, "dev1._netaudio-cmc._udp.local.", kDNSServiceType_SRV,
                                  kDNSServiceClass_IN, on_query, &log));
  keep(srv);
  ASSERT_TRUE(pump_until(srv, [&] { return !log.events.empty(); }));
  // Three TTLs in steps of half a second: refreshed from 80 % on, never
  // removed.
  for (int i = 0; i < 60; ++i) {
    daved_dns_sd_test_advance_clock(500000);
    // Real time for the refreshing question to go out and be answered before the clock jumps
    // again. With a TTL of 10 s it is due from 8 s on.
    pump_until(
        srv, [] { return false; }, 50);
  }
  // Thirty seconds of engine time have passed and the first add is still the only event: a refresh
  // is not reported.
  EXPECT_EQ(1u, log.events.size());
  responder.set_silent(true);
  // Without confirmation the same record expires, which shows that the refreshes were what had
  // kept it.
  ASSERT_TRUE(pump_until(
      srv, [&] { return log.events.size() == 2; }, 30000, 1000000));
  EXPECT_EQ(0u, log.events[1].flags & kDNSServiceFlagsAdd);
}

TEST_F(DnssdProvider, BurstIsDeliveredInOneCallWithMoreComingOnAllButTheLast) {
  MulticastDnsResponderOptions opt;
  // Without announcements the five instances are found only through the browse's own question.
  opt.announce = false;
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  for (int i = 0; i < 5; ++i) {
    responder.add_service(cmc("dev" + std::to_string(i), static_cast<uint16_t>(9000 + i)));
  }
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", nullptr, on_browse, &log));
  keep(browse);
  pollfd p{DNSServiceRefSockFD(browse), POLLIN, 0};
  // Waits without processing anything, so that the replies are taken by the single call that
  // follows.
  ASSERT_EQ(1, ::poll(&p, 1, 30000));
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceProcessResult(browse));
  ASSERT_EQ(5u, log.events.size());
  for (size_t i = 0; i < 5; ++i) {
    // The first four events say that more is coming and the fifth does not. This is what lets a
    // client put its own work off until the end of a burst.
    EXPECT_EQ(i < 4 ? kDNSServiceFlagsMoreComing | kDNSServiceFlagsAdd : kDNSServiceFlagsAdd,
              log.events[i].flags);
  }
  // Everything was taken: the descriptor is no longer readable, and another
  // call does not block.
  EXPECT_EQ(0, ::poll(&p, 1, 0));
  EXPECT_EQ(kDNSServiceErr_NoError, DNSServiceProcessResult(browse));
  EXPECT_EQ(5u, log.events.size());
}

TEST_F(DnssdProvider, CallbackMayDeallocateItselfASiblingOrTheConnection) {
  MulticastDnsResponderOptions opt;
  opt.announce = false;
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  for (int i = 0; i < 3; ++i) {
    responder.add_service(cmc("dev" + std::to_string(i), static_cast<uint16_t>(9100 + i)));
  }
  // The first round ends both browses from within a callback, the second ends the connection they
  // share.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "self and sibling" : "connection");
    DNSServiceRef conn = nullptr;
    ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceCreateConnection(&conn));
    Log first, second;
    // Both start out as the connection, and each call replaces its own copy with the new browse.
    DNSServiceRef b1 = conn, b2 = conn;
    ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceBrowse(&b1, kDNSServiceFlagsShareConnection, 0,
                                                       "_netaudio-cmc._udp", "", on_browse, &first));
    ASSERT_EQ(kDNSServiceErr_NoError,
              DNSServiceBrowse(&b2, kDNSServiceFlagsShareConnection, 0, "_netaudio-cmc._udp,KestovAu", "",
                               on_browse, &second));
    bool conn_gone = false;
    // Both browses have the same hook, so it does not matter which is called first. Whatever is
    // still waiting for either must then be dropped.
    first.hook = [&](const Event &) {
      if (round == 0) {
        DNSServiceRefDeallocate(b2);
        DNSServiceRefDeallocate(b1);
      } else {
        // Ending the connection ends both browses too, so b1 and b2 must not be released after it.
        DNSServiceRefDeallocate(conn);
        conn_gone = true;
      }
    };
    second.hook = first.hook;
    pollfd p{DNSServiceRefSockFD(conn), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 30000));
    // The call has to return normally even though the reference it was given was released during
    // it.
    ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceProcessResult(conn));
    // Three instances for each of two browses could give up to six events; the first callback puts
    // an end to the others.
    EXPECT_EQ(1u, first.events.size() + second.events.size());
    // After the second round the connection no longer exists and must not be touched. In the first
    // it is still live and is released here, as it was never given to keep().
    if (!conn_gone) {
      pump_until(
          conn, [] { return false; }, 300);
      EXPECT_EQ(1u, first.events.size() + second.events.size());
      DNSServiceRefDeallocate(conn);
    }
  }
}

TEST_F(DnssdProvider, EndedSubordinateLeavesNothingWaitingOnTheConnection) {
  MulticastDnsResponderOptions opt;
  opt.announce = false;
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  for (int i = 0; i < 3; ++i) {
    responder.add_service(cmc("dev" + std::to_string(i), static_cast<uint16_t>(9200 + i)));
  }
  DNSServiceRef conn = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceCreateConnection(&conn));
  Log log, unanswered;
  DNSServiceRef browse = conn, query = conn;
  // A second operation on the connection that gets no answer. It keeps the connection in use after
  // the browse has ended, without waking it.
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&query, kDNSServiceFlagsShareConnection, lo_index(), "nobody.local.",
                                  kDNSServiceType_A, kDNSServiceClass_IN, on_query, &unanswered));
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0,
                                                     "_netaudio-cmc._udp", "", on_browse, &log));
  pollfd p{DNSServiceRefSockFD(conn), POLLIN, 0};
  // The browse has replies waiting but they are not processed, so log stays empty until the browse
  // is released.
  ASSERT_EQ(1, ::poll(&p, 1, 30000));
  DNSServiceRefDeallocate(browse);
  EXPECT_EQ(0, ::poll(&p, 1, 0)) << "only the ended browse had replies waiting";
  EXPECT_EQ(0, ::poll(&p, 1, 300)) << "nor does what the engine still had for it wake the connection";
  EXPECT_EQ(kDNSServiceErr_NoError, DNSServiceProcessResult(conn));
  // No reply of the browse was delivered after its release.
  EXPECT_TRUE(log.events.empty());
  DNSServiceRefDeallocate(conn);
  // Ended with its connection: refused without being read.
  EXPECT_EQ(kDNSServiceErr_BadReference, DNSServiceProcessResult(query));
  EXPECT_EQ(-1, DNSServiceRefSockFD(query));
  EXPECT_TRUE(unanswered.events.empty());
}

TEST_F(DnssdProvider, TwoInterfacesWithHighIndexesKeepTheirOwnAnswers) {
  daved_test::PeerNetns peer;
  ASSERT_TRUE(peer.ok());
  // Each pair gives an end here and an end in the peer namespace: indexes 40 and 62 are on this
  // side, 41 and 63 on the responder's. All but one are above 40, so an index cannot stand for a
  // bit of a 32-bit mask.
  ASSERT_TRUE(peer.add_veth("dsa", 40, "10.40.0.1/24", "dsb", 41, "10.40.0.2/24"));
  ASSERT_TRUE(peer.add_veth("dsc", 62, "10.62.0.1/24", "dsd", 63, "10.62.0.2/24"));
  MulticastDnsResponderOptions opt;
  // The responder opens its sockets in the peer namespace, so its answers really cross the two
  // links.
  opt.netns_fd = peer.fd();
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  const int id = responder.add_service(cmc("dev1"));
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &log));
  keep(browse);
  // One instance heard on two links is two adds, each with its own interface.
  ASSERT_TRUE(pump_until(browse, [&] { return log.events.size() >= 2; }));
  std::vector<uint32_t> seen = {log.events[0].ifindex, log.events[1].ifindex};
  // Which link answers first is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<uint32_t>{40, 62}), seen);

  Log rlog;
  DNSServiceRef resolve = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceResolve(&resolve, 0, 62, "dev1", "_netaudio-cmc._udp", "local", on_resolve, &rlog));
  keep(resolve);
  ASSERT_TRUE(pump_until(resolve, [&] { return !rlog.events.empty(); }));
  EXPECT_EQ(62u, rlog.events[0].ifindex);
  pump_until(
      resolve, [] { return false; }, 200);
  EXPECT_EQ(1u, rlog.events.size()) << "a resolve on interface 62 hears nothing from 40";

  Log alog;
  DNSServiceRef a = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceQueryRecord(&a, 0, 40, "host-8800.local.", kDNSServiceType_A,
                                                          kDNSServiceClass_IN, on_query, &alog));
  keep(a);
  ASSERT_TRUE(pump_until(a, [&] { return !alog.events.empty(); }));
  // On each link the host has a different address. The query on 40 must get the one belonging to
  // that link.
  EXPECT_EQ((std::vector<uint8_t>{10, 40, 0, 2}), alog.events[0].data);

  // A goodbye on one link removes the instance there only.
  responder.remove_service(id, 63);
  ASSERT_TRUE(pump_until(
      browse, [&] { return log.events.size() == 3; }, 30000, 200000));
  EXPECT_EQ(0u, log.events[2].flags & kDNSServiceFlagsAdd);
  // The goodbye was sent from the responder's end, index 63; this side hears it on the other end
  // of the pair, 62.
  EXPECT_EQ(62u, log.events[2].ifindex);
  pump_until(
      browse, [] { return false; }, 200, 500000);
  // The add from interface 40 stands, also after more engine time.
  EXPECT_EQ(3u, log.events.size());
}

TEST_F(DnssdProvider, ReconfirmFlushesWhatASilentResponderNoLongerConfirms) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("stale"));
  responder.add_service(cmc("alive", 8850));
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &log));
  keep(browse);
  ASSERT_TRUE(pump_until(browse, [&] { return log.events.size() == 2; }));
  // From here on nothing can confirm a record, so whatever is asked about again will be lost.
  responder.set_silent(true);
  char full[kDNSServiceMaxDomainName];
  // Reconfirming takes the full, escaped name of the instance, not its parts.
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceConstructFullName(full, "stale", "_netaudio-cmc._udp.", "local"));
  // No record data is given. The engine asks again about the named instance and removes it when no
  // answer comes.
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceReconfirmRecord(0, 0, full, kDNSServiceType_PTR, kDNSServiceClass_IN, 0, nullptr));
  // A quarter of a second a turn gets past the time the engine allows for an answer, yet stays
  // well short of the record's normal life.
  ASSERT_TRUE(pump_until(
      browse, [&] { return log.events.size() == 3; }, 30000, 250000));
  EXPECT_EQ("stale", log.events[2].name);
  EXPECT_EQ(0u, log.events[2].flags & kDNSServiceFlagsAdd);
  pump_until(
      browse, [] { return false; }, 200, 500000);
  EXPECT_EQ(3u, log.events.size()) << "the other instance stays";
}

TEST_F(DnssdProvider, LaterQueriesCarryKnownAnswers) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1"));
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &log));
  keep(browse);
  ASSERT_TRUE(pump_until(browse, [&] { return !log.events.empty(); }));
  // The next query of the back-off goes out a second later.
  const auto known = [&] {
    for (const auto &k : responder.known_answers_seen()) {
      // Entries are the name and the type number; 12 is PTR. The browse found this record itself,
      // so its next question must list it to spare the responder the answer.
      if (k == "_netaudio-cmc._udp.local. 12") {
        return true;
      }
    }
    return false;
  };
  // The next question is a second away on the engine's clock, about four turns of 300 ms.
  EXPECT_TRUE(pump_until(browse, known, 30000, 300000));
}

TEST_F(DnssdProvider, MalformedOrStrayResponsesDeliverNothing) {
  Log log;
  DNSServiceRef q = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceQueryRecord(&q, 0, 0, "x.local.", kDNSServiceType_PTR,
                                                          kDNSServiceClass_IN, on_query, &log));
  keep(q);
  auto group = std::make_unique<GroupSender>();
  ASSERT_TRUE(group->ok());
  // Header: response, one answer; then the answer "x.local PTR" with the
  // given record data.
  auto packet = [](std::vector<uint8_t> tail, uint16_t ancount = 1) {
    // Offsets matter for the pointers in the cases: the owner name starts at 12, its "local" at
    // 14, type, class and TTL fill 21 to 28, and the tail starts at 29 with the data length.
    // Record data therefore begins at 31.
    std::vector<uint8_t> p = {0,
                              0,
                              0x84,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(ancount >> 8),
                              static_cast<uint8_t>(ancount),
                              0,
                              0,
                              0,
                              0,
                              1,
                              'x',
                              5,
                              'l',
                              'o',
                              'c',
                              'a',
                              'l',
                              0,
                              0,
                              12,
                              0,
                              1,
                              0,
                              0,
                              0,
                              120};
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  // Every case breaks one rule of the format. A pointer to 40 looks ahead and one to 31 hits
  // itself; only pointers to earlier bytes are allowed, which also rules out endless loops.
  const std::vector<std::vector<uint8_t>> bad = {
      packet({0, 4, 0xC0, 40, 0, 0}),         // pointer forwards
      packet({0, 2, 0xC0, 31}),               // pointer to itself
      packet({0, 3, 64, 'a', 0}),             // label of 64
      packet({0, 10, 1, 'a', 0}),             // data length past the packet
      packet({0, 3, 1, 'a', 0}, 2),           // a count the packet cannot hold
      packet({0, 5, 1, 'a', 0, 0xAA, 0xBB}),  // bytes after the name
      packet({0, 4, 0x80, 'a', 'b', 0}),      // reserved label type
  };
  for (const auto &b : bad) {
    ASSERT_TRUE(group->send(b));
  }
  // A name of 256 octets: 4 labels of 63 and one of 2 plus the root.
  std::vector<uint8_t> longname;
  for (int i = 0; i < 4; ++i) {
    longname.push_back(63);
    longname.insert(longname.end(), 63, 'n');
  }
  longname.insert(longname.end(), {2, 'n', 'n', 0});
  std::vector<uint8_t> lp = {0, static_cast<uint8_t>(longname.size())};
  lp.insert(lp.end(), longname.begin(), longname.end());
  ASSERT_TRUE(group->send(packet(lp)));
  group.reset();
  // A valid answer sent to this host rather than to the group, from port
  // 5353 of another address, is not believed either; the same answer to the
  // group is.
  {
    // Bound to a second loopback address, so the datagram comes from the right port but is sent to
    // one host only.
    GroupSender direct(0x7F000002);
    ASSERT_TRUE(direct.ok());
    // The data is a label 'z' and a pointer to offset 14, "local.". The packet is well formed, so
    // only the way it was addressed can be the reason to refuse it.
    ASSERT_TRUE(direct.send(packet({0, 4, 1, 'z', 0xC0, 14}), INADDR_LOOPBACK));
  }
  // Compressed backwards onto the owner name.
  ASSERT_TRUE(GroupSender().send(packet({0, 4, 1, 'y', 0xC0, 14})));
  // The good answer is sent after all the refused ones.
  ASSERT_TRUE(pump_until(q, [&] { return !log.events.empty(); }));
  pump_until(
      q, [] { return false; }, 200);
  ASSERT_EQ(1u, log.events.size());
  // The data sent was 4 bytes with a pointer; it is delivered written out as 9.
  EXPECT_EQ((std::vector<uint8_t>{1, 'y', 5, 'l', 'o', 'c', 'a', 'l', 0}), log.events[0].data);
}

TEST_F(DnssdProvider, AFloodOfUnaskedRecordsDoesNotLockOutWhatIsAskedFor) {
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", nullptr, on_browse, &log));
  keep(browse);
  GroupSender group;
  ASSERT_TRUE(group.ok());
  // More A records than the cache holds (65,536: "jNNNNN.local.", an hour
  // and a quarter each), 280 to a datagram, paced so none is dropped.
  constexpr int kPerPacket = 280;
  // 250 datagrams with a pause of 10 ms after each, so about two and a half seconds in all. 70000
  // records are more than the cache's 65,536 places.
  for (int sent = 0; sent < 70000; sent += kPerPacket) {
    // 280 does not fit one byte, so the count is split: 1 and 0x18.
    std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 0, kPerPacket >> 8, kPerPacket & 0xFF, 0, 0, 0, 0};
    for (int i = 0; i < kPerPacket; ++i) {
      char label[8];
      // 'j' and five digits make a label of 6, and the terminator still fits the buffer. Every
      // name differs, so no record replaces another.
      std::snprintf(label, sizeof label, "j%05d", sent + i);
      p.push_back(6);
      p.insert(p.end(), label, label + 6);
      // The root of the name is followed by type A, class IN, a TTL of 0x1194 = 4500 seconds and 4
      // bytes of address. At 28 bytes a record, a datagram is 7852 bytes long.
      p.insert(p.end(), {5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1, 0, 0, 0x11, 0x94, 0, 4, 10, 0, 0, 1});
    }
    ASSERT_TRUE(group.send(p));
    ::usleep(10000);
  }
  // Started only after the flood, so its records arrive when the cache has already been offered
  // more than it can hold.
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1"));
  ASSERT_TRUE(pump_until(
      browse, [&] { return !log.events.empty(); }, 30000, 250000));
  EXPECT_EQ("dev1", log.events[0].name);
  EXPECT_EQ(kDNSServiceFlagsAdd, log.events[0].flags);
}

// A browse of "_netaudio-cmc._udp" fed with answers the test sends itself.
class DnssdInjectedBrowse : public DnssdProvider {
 protected:
  void SetUp() override {
    DnssdProvider::SetUp();
    // The browse is running before a test sends anything, so the injected answers are ones that
    // somebody asked for.
    ASSERT_EQ(kDNSServiceErr_NoError,
              DNSServiceBrowse(&browse_, 0, 0, "_netaudio-cmc._udp", nullptr, on_browse, &log_));
    keep(browse_);
    ASSERT_TRUE(group_.ok());
  }
  // Waits for at least n events. A test that needs an exact number checks it afterwards, usually
  // after settle().
  bool wait_for_events(size_t n, uint64_t advance_us = 0) {
    return pump_until(
        browse_, [&] { return log_.events.size() >= n; }, 30000, advance_us);
  }
  // Lets real time pass, and engine time with it if asked, so that an event that should not come
  // has its chance to.
  void settle(int ms, uint64_t advance_us = 0) {
    pump_until(
        browse_, [] { return false; }, ms, advance_us);
  }
  void expect_removal(size_t i, const std::string &name) {
    // Keeps the lines below from reading past the end of the events.
    ASSERT_LT(i, log_.events.size());
    EXPECT_EQ(name, log_.events[i].name);
    EXPECT_EQ(0u, log_.events[i].flags & kDNSServiceFlagsAdd);
  }
  Log log_;
  DNSServiceRef browse_ = nullptr;
  GroupSender group_;
};

TEST_F(DnssdInjectedBrowse, InstanceLabelWithANulIsDroppedAndLeavesItsNamesakeAlone) {
  // The length is given because a plain C string would end at the NUL. All five bytes must reach
  // the packet.
  const std::string evil("ev\0il", 5);
  ASSERT_TRUE(group_.send(ptr_response({{evil}, {"ev"}, {"zz"}})));
  // Three answers were sent but two events are awaited: a label with a NUL cannot be passed on as
  // a C string, where it would read as "ev".
  ASSERT_TRUE(wait_for_events(2));
  ASSERT_EQ(2u, log_.events.size());  // one answer, one delivery
  EXPECT_EQ("ev", log_.events[0].name);
  EXPECT_EQ("zz", log_.events[1].name);
  // The NUL label's goodbye must not take "ev" with it: only "zz" goes.
  ASSERT_TRUE(group_.send(ptr_response({{evil, 0}, {"zz", 0}})));
  ASSERT_TRUE(wait_for_events(3, 300000));
  // More engine time, in which a goodbye wrongly applied to "ev" would show as a fourth event.
  settle(200, 300000);
  EXPECT_EQ(3u, log_.events.size());
  expect_removal(2, "zz");
}

TEST_F(DnssdInjectedBrowse, CacheFlushBitOnABrowseAnswerRetiresNoOtherInstance) {
  ASSERT_TRUE(group_.send(ptr_response({{"a"}, {"b"}})));
  ASSERT_TRUE(wait_for_events(2));
  // Older than a second, so a flush would retire them.
  daved_dns_sd_test_advance_clock(1500000);
  // Many devices share the browse name, each with its own PTR record. The flush bit on one answer
  // must not be taken to replace the answers of the others.
  ASSERT_TRUE(group_.send(ptr_response({{"c", 120, true}})));
  ASSERT_TRUE(wait_for_events(3));
  // Well past the second a flush allows, "c" says goodbye; it is the only
  // removal.
  settle(200, 500000);
  ASSERT_TRUE(group_.send(ptr_response({{"c", 0}})));
  // The fourth event must be the removal of "c". Had the flush been obeyed, "a" or "b" would have
  // gone before it.
  ASSERT_TRUE(wait_for_events(4, 300000));
  settle(100);
  EXPECT_EQ(4u, log_.events.size());
  expect_removal(3, "c");
}

TEST_F(DnssdInjectedBrowse, ABurstBeyondWhatTheSocketHoldsIsFiledWhole) {
  // Ten thousand devices announcing themselves once: far more datagrams than
  // one pass files and than the system's receive buffer holds, sent faster
  // than they are filed (about ten a millisecond, so that a descheduled
  // engine thread does not overflow even a small system buffer meanwhile).
  // Nobody answers the browse's questions, so a datagram lost stays lost.
  constexpr int kDevices = 10000;
  for (int i = 0; i < kDevices; ++i) {
    // One datagram for each device, with a TTL long enough that none expires while the test runs.
    ASSERT_TRUE(group_.send(ptr_response({{"d" + std::to_string(i), 4500}})));
    // A pause of one millisecond after every ten datagrams, a thousand pauses in all.
    if (i % 10 == 9) {
      ::usleep(1000);
    }
  }
  ASSERT_TRUE(pump_until(
      browse_, [&] { return log_.events.size() >= kDevices; }, 60000));
  // Distinct names are counted, because the number of events alone could be reached with a device
  // reported twice.
  std::set<std::string> names;
  for (const auto &e : log_.events) {
    names.insert(e.name);
  }
  EXPECT_EQ(static_cast<size_t>(kDevices), names.size());
}

TEST_F(DnssdProvider, InterfacesThatComeAndGoArePickedUp) {
  Log log;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local", on_browse, &log));
  keep(browse);
  daved_test::PeerNetns peer;
  ASSERT_TRUE(peer.ok());
  // The link appears while the browse is already running. The engine has to notice it, join in and
  // repeat its question there.
  ASSERT_TRUE(peer.add_veth("dse", 50, "10.50.0.1/24", "dsf", 51, "10.50.0.2/24"));
  MulticastDnsResponderOptions opt;
  opt.netns_fd = peer.fd();
  opt.announce = false;  // found only by asking on the new link
  MulticastDnsResponder responder(opt);
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("late"));
  ASSERT_TRUE(pump_until(
      browse, [&] { return !log.events.empty(); }, 10000));
  // The event names this side's end of the new link.
  EXPECT_EQ(50u, log.events[0].ifindex);
  EXPECT_EQ("late", log.events[0].name);
  // Deleting one end of the pair removes the link, so no goodbye can arrive over it. The engine
  // itself must withdraw what it heard there.
  ASSERT_EQ(0, std::system("ip link del dse"));
  // The clock is not advanced, so an expiring TTL cannot be the cause of the removal.
  ASSERT_TRUE(pump_until(
      browse, [&] { return log.events.size() == 2; }, 10000));
  EXPECT_EQ(0u, log.events[1].flags & kDNSServiceFlagsAdd);
  EXPECT_EQ(50u, log.events[1].ifindex);
}

TEST_F(DnssdProvider, QuestionsBackOffFromOneSecondDoubling) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  Log log;
  DNSServiceRef q = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&q, 0, lo_index(), "nobody.local.", kDNSServiceType_A, kDNSServiceClass_IN,
                                  on_query, &log));
  keep(q);
  // Returns the condition for pump_until. The inner function copies n, since the outer call has
  // ended by the time it runs, and refers to the responder, which lives on in the test.
  const auto asked = [&](size_t n) { return [&responder, n] { return responder.questions_seen() >= n; }; };
  // The first question goes out without waiting. The later ones are due 1, 3 and 7 seconds after
  // it on the engine's clock.
  ASSERT_TRUE(pump_until(q, asked(1)));
  daved_dns_sd_test_advance_clock(1000000);
  ASSERT_TRUE(pump_until(q, asked(2)));
  daved_dns_sd_test_advance_clock(1000000);
  // Only one of the two seconds has passed, so nothing may be sent. The 200 ms give a question
  // sent too early time to be counted.
  pump_until(
      q, [] { return false; }, 200);
  EXPECT_EQ(2u, responder.questions_seen()) << "the next question waits two seconds";
  daved_dns_sd_test_advance_clock(1000000);
  ASSERT_TRUE(pump_until(q, asked(3)));
  // Three of the four seconds; the last one follows below and releases the fourth question.
  daved_dns_sd_test_advance_clock(3000000);
  pump_until(
      q, [] { return false; }, 200);
  EXPECT_EQ(3u, responder.questions_seen()) << "then four";
  daved_dns_sd_test_advance_clock(1000000);
  ASSERT_TRUE(pump_until(q, asked(4)));
}

// The engine sleeps until its nearest deadline, however far: a question
// nobody answers backs off 1, 2, 4, 8, 16 s, and each sleep is that long
// (no fixed cap, no periodic interface scan while netlink reports changes).
TEST_F(DnssdProvider, EngineSleepsUntilItsNextDeadline) {
  DNSServiceRef q = nullptr;
  Log log;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&q, 0, lo_index(), "nobody.local.", kDNSServiceType_A, kDNSServiceClass_IN,
                                  on_query, &log));
  keep(q);
  // The first question goes at once; each later one is due one interval
  // after the one before.
  for (int64_t interval_ms : {1000, 2000, 4000, 8000, 16000}) {
    int64_t wait = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads the engine's planned sleep again and again until the question just due has been sent.
    // A value above half the interval can only be the new deadline, not what was left of the old
    // one.
    while (std::chrono::steady_clock::now() < end) {
      wait = daved_dns_sd_test_next_wakeup_ms();
      if (wait > interval_ms / 2) {
        break;
      }
    }
    EXPECT_LE(wait, interval_ms);
    // Allows half a second for the time between the sending of the question and the reading of the
    // value.
    EXPECT_GT(wait, interval_ms - 500) << "sleeps until the next question, " << interval_ms << " ms";
    // Moves the clock by the full interval, which makes the next question due and starts the next,
    // doubled wait.
    daved_dns_sd_test_advance_clock(static_cast<uint64_t>(interval_ms) * 1000);
  }
}

// A resolve whose SRV and TXT records came with the browse answer completes
// from the cache and asks nothing; a resolve of what is not cached asks.
TEST_F(DnssdProvider, ResolveServedFromTheCacheSendsNoQuestion) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1"));
  Log log;
  DNSServiceRef conn = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceCreateConnection(&conn));
  keep(conn);
  DNSServiceRef browse = conn;
  ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0,
                                                     "_netaudio-cmc._udp", "local", on_browse, &log));
  ASSERT_TRUE(pump_until(conn, [&] { return log.events.size() == 1; }));
  // Counts the questions for this name of type 33, SRV, or 16, TXT: the two records a resolve
  // needs.
  const auto asked_for = [&](const std::string &name) {
    size_t n = 0;
    for (const auto &q : responder.questions_asked()) {
      // The comparison is worth 0 or 1, so each matching question adds one.
      n += q == name + " 33" || q == name + " 16";
    }
    return n;
  };
  // "dev1" is known from the browse answer. "dev2" does not exist, so its resolve has to ask and
  // stays unanswered.
  for (const char *instance : {"dev1", "dev2"}) {
    DNSServiceRef resolve = conn;
    ASSERT_EQ(kDNSServiceErr_NoError,
              DNSServiceResolve(&resolve, kDNSServiceFlagsShareConnection, 0, instance, "_netaudio-cmc._udp",
                                "local", on_resolve, &log));
    // Gives a question time to go out and be counted, without moving the clock, so that no repeats
    // are added.
    pump_until(
        conn, [] { return false; }, 300);
  }
  // The browse and both resolves write to the same log: one add, then the resolve of "dev1".
  ASSERT_EQ(2u, log.events.size());
  EXPECT_EQ("dev1._netaudio-cmc._udp.local.", log.events[1].name) << "resolved at once";
  EXPECT_EQ(0u, asked_for("dev1._netaudio-cmc._udp.local."));
  EXPECT_EQ(2u, asked_for("dev2._netaudio-cmc._udp.local.")) << "not cached: SRV and TXT asked";
}

TEST_F(DnssdProvider, ChangedTxtRetiresTheOldRecordThroughCacheFlush) {
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  const int id = responder.add_service(cmc("dev1"));
  Log tlog, rlog;
  DNSServiceRef txt = nullptr, resolve = nullptr;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceQueryRecord(&txt, 0, 0, "dev1._netaudio-cmc._udp.local.", kDNSServiceType_TXT,
                                  kDNSServiceClass_IN, on_query, &tlog));
  keep(txt);
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceResolve(&resolve, 0, 0, "dev1", "_netaudio-cmc._udp", "local", on_resolve, &rlog));
  keep(resolve);
  ASSERT_TRUE(pump_until(txt, [&] { return !tlog.events.empty(); }));
  ASSERT_TRUE(pump_until(resolve, [&] { return !rlog.events.empty(); }));
  // Records a second old or more are the ones a cache-flush retires.
  daved_dns_sd_test_advance_clock(1500000);
  // The responder sends the new record with the cache-flush bit, which declares the older one out
  // of date.
  responder.update_txt(id, {"txtvers=2"});
  // The new record is added before the old one is removed, so for a while an owner sees both.
  ASSERT_TRUE(pump_until(txt, [&] { return tlog.events.size() >= 2; }));
  EXPECT_EQ((std::vector<uint8_t>{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '2'}), tlog.events[1].data);
  EXPECT_EQ(kDNSServiceFlagsAdd, tlog.events[1].flags & kDNSServiceFlagsAdd);
  // A flushed record is kept for one more second, so the clock moves on by 300 ms a turn until it
  // goes.
  ASSERT_TRUE(pump_until(
      txt, [&] { return tlog.events.size() >= 3; }, 30000, 300000));
  EXPECT_EQ(0u, tlog.events[2].flags & kDNSServiceFlagsAdd);
  // The removal names the old data, which is how it is told apart from the record that stays.
  EXPECT_EQ(tlog.events[0].data, tlog.events[2].data);
  // The resolve reports the new TXT record.
  ASSERT_TRUE(pump_until(resolve, [&] { return rlog.events.size() >= 2; }));
  EXPECT_EQ(tlog.events[1].data, rlog.events.back().data);
  // The old record's going leaves the reported pair as it was: no second
  // report of it.
  pump_until(
      resolve, [] { return false; }, 200);
  EXPECT_EQ(2u, rlog.events.size());
}

// A one-shot query for (name, type) from an ephemeral port, id 0x1234.
std::vector<uint8_t> legacy_query(const std::vector<std::string> &labels, uint16_t type) {
  // Identifier, flags 0 for a query, one question and three empty sections. For "host-8800",
  // "local" the packet is 12 + 10 + 6 + 1 + 4 = 33 bytes.
  std::vector<uint8_t> q = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto &l : labels) {
    q.push_back(static_cast<uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  // The root byte, the type in big-endian order and class IN.
  q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Sends q to the group and returns the unicast answer (empty after 30 s) and
// how long it took.
std::vector<uint8_t> ask(const std::vector<uint8_t> &q, std::chrono::milliseconds *took = nullptr) {
  // Never bound, so the system picks the port. A question that does not come from port 5353 is
  // what makes the responder answer this socket directly.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    return {};
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(0xE00000FB);
  // Taken before the question is sent, so the measured time cannot come out shorter than the
  // responder's delay.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> out;
  if (::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
      static_cast<ssize_t>(q.size())) {
    pollfd p{s, POLLIN, 0};
    uint8_t buf[1500];
    // No answer in time and a failed read both give -1, which leaves the result empty.
    const ssize_t n = ::poll(&p, 1, 30000) == 1 ? ::recv(s, buf, sizeof buf, 0) : -1;
    if (n > 0) {
      out.assign(buf, buf + n);
    }
  }
  if (took != nullptr) {
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  ::close(s);
  return out;
}

TEST(MulticastDnsResponderStandIn, AnswersLegacyQueriesByUnicastWithTheirId) {
  ASSERT_TRUE(daved_test::in_private_netns());
  MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  responder.add_service(cmc("dev1"));
  // "host-8800.local" A.
  const std::vector<uint8_t> q = legacy_query({"host-8800", "local"}, 1);
  // The answer must carry the identifier of the question, as a simple resolver matches replies by
  // it.
  const std::vector<uint8_t> buf = ask(q);
  ASSERT_GT(buf.size(), q.size() + 14);
  EXPECT_EQ(0x12, buf[0]);
  EXPECT_EQ(0x34, buf[1]);
  EXPECT_EQ(0x84, buf[2]);
  EXPECT_EQ(1, buf[5]) << "the question is echoed";
  EXPECT_EQ(1, buf[7]) << "one answer";
  // The answer after the echoed question: name, type A, class IN without the
  // cache-flush bit, TTL 10, 4 bytes of address.
  const uint8_t *a = buf.data() + q.size() + 17;
  // The 17 bytes skipped are the answer's own name in full: 10 for "host-8800", 6 for "local" and
  // the root. The 14 compared are type, class, TTL, length and address.
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 127, 0, 0, 1}),
            std::vector<uint8_t>(a, a + 14));
}

// Shared records (PTR) are answered after a random 20-120 ms, unique ones
// (SRV, A) at once; the option turns the delay off.
TEST(MulticastDnsResponderStandIn, DelaysAnswersWithSharedRecordsOnly) {
  ASSERT_TRUE(daved_test::in_private_netns());
  struct Case {
    std::vector<std::string> name;
    uint16_t type;
    bool delay_option;
    bool delayed;
  };
  // Type 12 is PTR, 33 SRV and 1 A. The last row repeats the first with the option off.
  const Case cases[] = {
      {{"_netaudio-cmc", "_udp", "local"}, 12, true, true},
      {{"KestovAu", "_sub", "_netaudio-cmc", "_udp", "local"}, 12, true, true},
      {{"dev1", "_netaudio-cmc", "_udp", "local"}, 33, true, false},
      {{"host-8800", "local"}, 1, true, false},
      {{"_netaudio-cmc", "_udp", "local"}, 12, false, false},
  };
  // A new responder for each case, so its list of delays starts empty.
  for (const Case &c : cases) {
    MulticastDnsResponderOptions opt;
    opt.announce = false;
    opt.delay_shared_answers = c.delay_option;
    MulticastDnsResponder responder(opt);
    ASSERT_TRUE(responder.start());
    responder.add_service(cmc("dev1"));
    std::vector<int> chosen;
    // The delay is random, so each case is asked four times.
    for (int i = 0; i < 4; ++i) {
      std::chrono::milliseconds took{};
      ASSERT_FALSE(ask(legacy_query(c.name, c.type), &took).empty()) << c.name[0] << " " << c.type;
      chosen = responder.answer_delays_ms();
      // Exactly one delay is recorded for each answer, also when it is 0, so the last entry
      // belongs to the question just asked.
      ASSERT_EQ(static_cast<size_t>(i + 1), chosen.size());
      if (c.delayed) {
        EXPECT_GE(chosen.back(), 20);
        EXPECT_LE(chosen.back(), 120);
        // The measured time is cut to whole milliseconds. The delay is a whole number too, so a
        // full wait still passes.
        EXPECT_GE(took.count(), chosen.back()) << "the answer waited its delay";
      } else {
        EXPECT_EQ(0, chosen.back()) << c.name[0] << " " << c.type;
      }
    }
  }
}

TEST(DnssdNames, ConstructFullNameEscapesAndBounds) {
  char buf[kDNSServiceMaxDomainName];
  // A null service leaves only type and domain. The closing dot of either may be given or left
  // out; the result always has it.
  struct Case {
    const char *service, *type, *domain, *expect;
  } cases[] = {
      {"Mic 1", "_netaudio-arc._udp.", "local", "Mic\\0321._netaudio-arc._udp.local."},
      {"a.b\\c", "_netaudio-chan._udp", "local.", "a\\.b\\\\c._netaudio-chan._udp.local."},
      {nullptr, "_daved-ddm-c._tcp", "local", "_daved-ddm-c._tcp.local."},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(kDNSServiceErr_NoError, DNSServiceConstructFullName(buf, c.service, c.type, c.domain));
    EXPECT_STREQ(c.expect, buf);
  }
  // One byte more than a label can hold.
  const std::string label64(64, 'x');
  EXPECT_EQ(kDNSServiceErr_BadParam, DNSServiceConstructFullName(buf, label64.c_str(), "_a._udp", "local"));
  // 63 spaces escape to 252 characters: the name is still within 255 octets.
  const std::string spaces(63, ' ');
  EXPECT_EQ(kDNSServiceErr_NoError, DNSServiceConstructFullName(buf, spaces.c_str(), "_a._udp", "local"));
  // Each space becomes the four characters \032, so 63 of them make 252, and "._a._udp.local."
  // adds 15. The limit applies to the name on the wire, where the label takes 64 bytes.
  EXPECT_EQ(252u + 15u, std::strlen(buf));
  std::string long_domain;
  // Each label takes 64 bytes on the wire, so four make 256 and the domain alone is over the limit
  // of 255.
  for (int i = 0; i < 4; ++i) {
    long_domain += std::string(63, 'd') + ".";
  }
  EXPECT_EQ(kDNSServiceErr_BadParam, DNSServiceConstructFullName(buf, "x", "_a._udp", long_domain.c_str()));
}

TEST(DnssdNames, TxtLookupsStayInsideTheRecord) {
  // Four items: a key with a value, a key alone, a key with an empty value, and one whose length
  // runs past the end.
  const uint8_t txt[] = {9,   't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 4,   'f', 'l',
                         'a', 'g', 4,   'e', 'm', 'p', '=', 20,  'l', 'o', 'n', 'g', '='};
  // Not 0, so the later check for an empty value proves that the length was written.
  uint8_t len = 0xFF;
  const auto *v = static_cast<const char *>(TXTRecordGetValuePtr(sizeof txt, txt, "txtvers", &len));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("1", std::string(v, len));
  // A key without '=' has no value and gives null, although the key is there. Only the second
  // function can tell this from a missing key.
  EXPECT_EQ(nullptr, TXTRecordGetValuePtr(sizeof txt, txt, "flag", &len));
  EXPECT_EQ(1, TXTRecordContainsKey(sizeof txt, txt, "flag"));
  EXPECT_EQ(1, TXTRecordContainsKey(sizeof txt, txt, "FLAG"));
  // "emp=" does have a value, of length 0, so the pointer is not null.
  ASSERT_NE(nullptr, TXTRecordGetValuePtr(sizeof txt, txt, "emp", &len));
  EXPECT_EQ(0, len);
  // The last item claims 20 bytes of which 5 are there: not an item at all.
  EXPECT_EQ(0, TXTRecordContainsKey(sizeof txt, txt, "long"));
  // "txt" is only the beginning of "txtvers"; the whole key must match.
  EXPECT_EQ(0, TXTRecordContainsKey(sizeof txt, txt, "txt"));
  EXPECT_EQ(0, TXTRecordContainsKey(0, nullptr, "txtvers"));
}

TEST(DnssdNames, DaemonVersionAllowsSharedConnectionsAndBadCallsAreRefused) {
  uint32_t version = 0;
  // Goes in as the room available and comes back as the bytes written.
  uint32_t size = sizeof version;
  ASSERT_EQ(kDNSServiceErr_NoError,
            DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size));
  // The lowest version at which a client may use a shared connection.
  EXPECT_GE(version, 1610100u);
  EXPECT_EQ(4u, size);
  // Too small for the four bytes of the version.
  size = 2;
  EXPECT_EQ(kDNSServiceErr_BadParam,
            DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size));
  DNSServiceRef ref = nullptr;
  Log log;
  // Each call breaks one rule: a type needs a service and a protocol with underscores, the
  // protocol must be UDP or TCP, and "local" is the one domain served.
  EXPECT_EQ(kDNSServiceErr_BadParam, DNSServiceBrowse(&ref, 0, 0, "noservice", "local", on_browse, &log));
  EXPECT_EQ(kDNSServiceErr_BadParam, DNSServiceBrowse(&ref, 0, 0, "_a._sctp", "local", on_browse, &log));
  EXPECT_EQ(kDNSServiceErr_Unsupported,
            DNSServiceBrowse(&ref, 0, 0, "_a._udp", "example.com", on_browse, &log));
  // ShareConnection expects a connection in ref, and there is none.
  EXPECT_EQ(kDNSServiceErr_BadReference,
            DNSServiceBrowse(&ref, kDNSServiceFlagsShareConnection, 0, "_a._udp", "local", on_browse, &log));
  EXPECT_EQ(-1, DNSServiceRefSockFD(nullptr));
  EXPECT_EQ(kDNSServiceErr_BadReference, DNSServiceProcessResult(nullptr));
  // Releasing null does nothing.
  DNSServiceRefDeallocate(nullptr);
}

}  // namespace
