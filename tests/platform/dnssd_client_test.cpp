// The DNS-SD client library against the scripted provider (and, at the end,
// against the multicast DNS engine and the responder stand-in).
#include "dt_dnssd.h"

#include "daved_dns_sd_seam.h"
#include "fake_dns_sd.h"
#include "multicast_dns_responder.h"
#include "netns_check.h"

#include <gtest/gtest.h>
#include <sys/select.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

using daved_test::FakeDnsSd;
using Kind = FakeDnsSd::Kind;

// One runtime step's worth of socket handling on the loop.
void step(aud_event_loop *loop, int wait_ms = 0) {
  // The loop and select share one set through ref: the loop enters its descriptors and max_fd,
  // select narrows the set to what is readable, and the loop then dispatches from what is left.
  fd_set set;
  FD_ZERO(&set);
  int max_fd = 0;
  aud_fdset_ref ref{&max_fd, &set};
  aud_event_loop_sockets_get(loop, AUD_SOCKET_EVENT_READ, &ref);
  // The whole wait goes into the microseconds field, so wait_ms belongs below 1000: 20 gives 20000
  // µs, and the default 0 makes select return at once.
  timeval tv{0, wait_ms * 1000};
  if (::select(max_fd, &set, nullptr, nullptr, &tv) <= 0) {
    // After a failed select the set still names descriptors that were never reported readable.
    // Clearing it keeps the loop from dispatching them.
    FD_ZERO(&set);
  }
  aud_event_loop_process_socket_fds(loop, AUD_SOCKET_EVENT_READ, &ref, nullptr);
  // Called on every step, even when nothing was readable.
  aud_event_loop_process_sockets_done(loop);
}

// Builds SRV record data: priority 0, weight 0, the port in big-endian order, then the host as
// uncompressed labels. srv(1, "a.local") gives 0 0, 0 0, 0 1, then 1 'a' 5 'local' and the root
// byte 0.
std::vector<uint8_t> srv(uint16_t port, const std::string &host) {
  std::vector<uint8_t> d = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  size_t start = 0;
  while (start < host.size()) {
    size_t dot = host.find('.', start);
    // The last label has no dot after it. Taking the end of the string instead puts start one past
    // the end, which ends the loop; an empty host yields the root byte alone.
    if (dot == std::string::npos) {
      dot = host.size();
    }
    d.push_back(static_cast<uint8_t>(dot - start));
    d.insert(d.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  d.push_back(0);
  return d;
}

// One TXT item: the length byte 9, then the nine characters of "txtvers=1".
const std::vector<uint8_t> kTxt = {9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1'};

// What on_change saw. The size of flags is the number of callbacks so far, which the tests compare
// to prove that something did not call back.
struct Calls {
  std::vector<unsigned> flags;
  std::function<void(struct dt_dnssd_query_service *)> hook;
};

// The user pointer must be the Calls given when the query was made, and it has to outlive the
// query. The flags are stored before the hook runs, so a hook that deletes the query still leaves
// its callback counted.
void on_change(struct dt_dnssd_query_service *q, void *user, unsigned flags) {
  auto *c = static_cast<Calls *>(user);
  c->flags.push_back(flags);
  if (c->hook) {
    c->hook(q);
  }
}

// Each test gets its own fake provider and its own loop. The test body releases its handles
// itself, before TearDown deletes the loop they were made on; fake_ is a member and so outlives
// both.
class DnssdClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop_)); }
  void TearDown() override { aud_event_loop_delete(loop_); }

  // A shared handle with one query; returns the SRV and TXT operations.
  struct dt_dnssd_query_service *shared_query(dt_dnssd **h, Calls &calls, int &srv_op, int &txt_op) {
    // The caller owns the handle put in *h and the returned query, and must keep calls alive as
    // long as the query.
    EXPECT_EQ(0, dt_dnssd_new_with_size(loop_, h, DT_DNSSD_FLAG_SHARED, 0));
    EXPECT_TRUE(dt_dnssd_is_shared(*h));
    struct dt_dnssd_query_service *q = dt_dnssd_query_service(*h, "dev._x._udp.local", on_change, &calls);
    // Must be the first query of the test: the SRV and TXT operations are taken from places 0 and
    // 1 of the fake's list. With fewer than two, at() throws and the test fails instead of reading
    // past the end.
    const auto queries = fake_.ops_of(Kind::query);
    EXPECT_EQ(2u, queries.size());
    srv_op = queries.at(0).id;
    txt_op = queries.at(1).id;
    return q;
  }

  FakeDnsSd fake_;
  aud_event_loop *loop_ = nullptr;
};

TEST_F(DnssdClient, SharedQueryStartsSrvThenTxtOnTheConnection) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  ASSERT_NE(nullptr, q);
  const auto conn = fake_.ops_of(Kind::connection);
  ASSERT_EQ(1u, conn.size());
  // Both operations must hang on the one connection, for any interface (index 0), and be
  // long-lived so that later changes still arrive.
  for (const auto &op : fake_.ops_of(Kind::query)) {
    EXPECT_EQ(kDNSServiceFlagsLongLivedQuery | kDNSServiceFlagsShareConnection, op.flags);
    EXPECT_EQ(0u, op.ifindex);
    EXPECT_EQ("dev._x._udp.local", op.name);
    EXPECT_EQ(kDNSServiceClass_IN, op.rrclass);
    EXPECT_EQ(conn[0].id, op.connection);
  }
  EXPECT_EQ(kDNSServiceType_SRV, fake_.ops_of(Kind::query)[0].rrtype);
  EXPECT_EQ(kDNSServiceType_TXT, fake_.ops_of(Kind::query)[1].rrtype);
  dt_dnssd_query_delete(q);
  // Three references were live: the connection, SRV and TXT. Deleting the query gives back its
  // two, and releasing the handle gives back the last.
  EXPECT_EQ(1u, fake_.live_refs());
  dt_dnssd_release(h);
  EXPECT_EQ(0u, fake_.live_refs());
}

TEST_F(DnssdClient, BurstEndsInOneCallbackWithWhatChanged) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  // MoreComing tells the client to hold its callback. The three SRV replies carry it and the TXT
  // reply does not, so four replies end in one callback.
  const DNSServiceFlags more = kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing;
  fake_.queue_record(s, more, 2, kDNSServiceType_SRV, srv(1, "a.local"));
  fake_.queue_record(s, more, 2, kDNSServiceType_SRV, srv(2, "b.local"));
  fake_.queue_record(s, more, 2, kDNSServiceType_SRV, srv(3, "c.local"));
  fake_.queue_record(t, kDNSServiceFlagsAdd, 2, kDNSServiceType_TXT, kTxt);
  step(loop_);
  ASSERT_EQ(1u, calls.flags.size());
  // One callback reports both kinds of change together; IN_CALLBACK is set in the flags whenever
  // the owner is called this way.
  EXPECT_EQ(DT_DNSSD_QUERY_SRV_ADDED | DT_DNSSD_QUERY_TXT_ADDED | DT_DNSSD_QUERY_IN_CALLBACK, calls.flags[0]);
  EXPECT_EQ(3, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));
  EXPECT_EQ(1, dt_dnssd_rdata_list_count(dt_dnssd_query_results_txt(q)));
  const dt_dnssd_rdata *first = dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 0);
  char host[64];
  // The result is the length without the terminator: "a.local." has 8 characters, the closing dot
  // included.
  EXPECT_EQ(8, dt_dnssd_srv_host(first, host, sizeof host));
  EXPECT_STREQ("a.local.", host);
  EXPECT_EQ(1, dt_dnssd_srv_port(first));

  // The same record again on the same interface changes nothing.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 2, kDNSServiceType_SRV, srv(1, "a.local"));
  step(loop_);
  EXPECT_EQ(1u, calls.flags.size());
  // Errors and other types are ignored.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 2, kDNSServiceType_SRV, srv(9, "z.local"),
                     kDNSServiceErr_Unknown);
  fake_.queue_record(s, kDNSServiceFlagsAdd, 2, kDNSServiceType_A, {1, 2, 3, 4});
  step(loop_);
  EXPECT_EQ(1u, calls.flags.size());
  EXPECT_EQ(3, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));
  dt_dnssd_query_delete(q);
  dt_dnssd_release(h);
}

TEST_F(DnssdClient, RecordStaysUntilRemovedFromEveryInterfaceWhateverTheIndexes) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  const auto data = srv(4440, "dev.local");
  // Indexes above 30: a mask of 32 bits cannot tell them apart.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 40, kDNSServiceType_SRV, data);
  fake_.queue_record(s, kDNSServiceFlagsAdd, 41, kDNSServiceType_SRV, data);
  step(loop_);
  // Two replies without MoreComing, yet one callback: the second has the same data, so it only
  // adds interface 41 to the record already listed.
  ASSERT_EQ(1u, calls.flags.size());
  const dt_dnssd_rdata *r = dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 0);
  EXPECT_TRUE(dt_dnssd_rdata_on_interface(r, 40));
  EXPECT_TRUE(dt_dnssd_rdata_on_interface(r, 41));
  EXPECT_FALSE(dt_dnssd_rdata_on_interface(r, 42));

  // Flags without Add mean a removal, here on interface 40 only.
  fake_.queue_record(s, 0, 40, kDNSServiceType_SRV, data);
  step(loop_);
  EXPECT_EQ(1u, calls.flags.size()) << "still present on 41";
  ASSERT_EQ(1, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));
  // A remove on an interface the record is not on changes nothing.
  fake_.queue_record(s, 0, 42, kDNSServiceType_SRV, data);
  step(loop_);
  EXPECT_EQ(1u, calls.flags.size());

  // Interface 41 was the last one holding the record, so this removal empties the list and calls
  // back.
  fake_.queue_record(s, 0, 41, kDNSServiceType_SRV, data);
  step(loop_);
  ASSERT_EQ(2u, calls.flags.size());
  EXPECT_EQ(DT_DNSSD_QUERY_SRV_REMOVED | DT_DNSSD_QUERY_IN_CALLBACK, calls.flags[1]);
  EXPECT_EQ(0, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));

  // A freed slot is reused and the serial keeps counting.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 40, kDNSServiceType_SRV, srv(1, "x.local"));
  step(loop_);
  // Fetched anew, because the record r pointed to has been removed.
  r = dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 0);
  ASSERT_NE(nullptr, r);
  // This is the second record of the list. A serial that started again with the reused slot would
  // be 0.
  EXPECT_EQ(1u, dt_dnssd_rdata_serial(r));
  dt_dnssd_query_delete(q);
  dt_dnssd_release(h);
}

TEST_F(DnssdClient, QueryDeletedInItsCallbackIsFreedAfterwardsAndNotCalledAgain) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  // Set before any reply is queued, so the very first callback deletes the query.
  calls.hook = [](struct dt_dnssd_query_service *self) {
    dt_dnssd_query_delete(self);
    // Still readable inside the callback: the deletion waits.
    EXPECT_STREQ("dev._x._udp.local", dt_dnssd_query_name(self));
  };
  // Neither reply has MoreComing, so the SRV reply calls back by itself while the TXT reply is
  // still waiting for an operation the hook has just ended.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 2, kDNSServiceType_SRV, srv(1, "a.local"));
  fake_.queue_record(t, kDNSServiceFlagsAdd, 2, kDNSServiceType_TXT, kTxt);
  step(loop_);
  EXPECT_EQ(1u, calls.flags.size()) << "the TXT reply came for a query that was gone";
  EXPECT_EQ(1u, fake_.live_refs()) << "only the connection is left";
  (void)q;
  dt_dnssd_release(h);
}

TEST_F(DnssdClient, ProviderFailureClearsTheRecordsAndTellsTheOwner) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "non-shared");
    // 1610099 is too old a daemon for a shared connection, so the handle comes up non-shared
    // although the flag asks for sharing.
    fake_.daemon_version = shared ? 2000000 : 1610099;
    dt_dnssd *h = nullptr;
    ASSERT_EQ(0, dt_dnssd_new_with_size(loop_, &h, DT_DNSSD_FLAG_SHARED, 0));
    EXPECT_EQ(shared, dt_dnssd_is_shared(h) != 0);
    Calls calls;
    struct dt_dnssd_query_service *q = dt_dnssd_query_service(h, "dev._x._udp.local", on_change, &calls);
    ASSERT_NE(nullptr, q);
    const auto queries = fake_.ops_of(Kind::query);
    // The fake keeps ended operations in its list, so in the second round the first round's
    // queries come first. The last two are this round's SRV and TXT.
    const int s = queries[queries.size() - 2].id;
    const int t = queries[queries.size() - 1].id;
    fake_.queue_record(s, kDNSServiceFlagsAdd, 3, kDNSServiceType_SRV, srv(1, "a.local"));
    fake_.queue_record(t, kDNSServiceFlagsAdd, 3, kDNSServiceType_TXT, kTxt);
    step(loop_);
    // The two replies may arrive in one callback or in two, so only a minimum is required and the
    // count is taken as the base for the next check.
    const size_t before = calls.flags.size();
    ASSERT_GE(before, 1u);
    fake_.fail_next_process(s, kDNSServiceErr_Unknown);
    step(loop_);
    ASSERT_EQ(before + 1, calls.flags.size());
    // On a shared handle the failure takes down the connection and with it both queries. Without
    // sharing each query stands alone, so only SRV is lost and the TXT record stays.
    const unsigned gone =
        shared ? DT_DNSSD_QUERY_SRV_REMOVED | DT_DNSSD_QUERY_TXT_REMOVED : DT_DNSSD_QUERY_SRV_REMOVED;
    EXPECT_EQ(gone | DT_DNSSD_QUERY_IN_CALLBACK, calls.flags.back());
    EXPECT_EQ(0, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));
    // The failed references are released; deleting the query later is safe.
    dt_dnssd_query_delete(q);
    dt_dnssd_release(h);
    EXPECT_EQ(0u, fake_.live_refs());
  }
}

TEST_F(DnssdClient, StoppingASharedHandleDetachesItsQueriesFirst) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  EXPECT_EQ(0, dt_dnssd_stop_processing(h));
  // Stopping gives up the two queries and the connection at once, while q itself remains for its
  // owner to delete.
  EXPECT_EQ(0u, fake_.live_refs());
  // The fake refuses (throws on) a deallocation of a dead reference.
  EXPECT_NO_THROW(dt_dnssd_query_delete(q));
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dt_dnssd_stop_processing(nullptr));
  dt_dnssd_release(h);
}

TEST_F(DnssdClient, CreationAndQueryFailuresAreReported) {
  dt_dnssd *h = nullptr;
  // Each error is set back before the next case, so that one failure is tested at a time: first
  // the version request, then the creation of the connection.
  fake_.get_property_error = kDNSServiceErr_ServiceNotRunning;
  EXPECT_EQ(DT_DNSSD_ERR_SERVICE, dt_dnssd_new_with_size(loop_, &h, DT_DNSSD_FLAG_SHARED, 0));
  fake_.get_property_error = kDNSServiceErr_NoError;
  fake_.create_connection_error = kDNSServiceErr_ServiceNotRunning;
  EXPECT_EQ(DT_DNSSD_ERR_SERVICE, dt_dnssd_new_with_size(loop_, &h, DT_DNSSD_FLAG_SHARED, 0));
  fake_.create_connection_error = kDNSServiceErr_NoError;
  // Flags 0: non-shared, no version asked.
  fake_.get_property_error = kDNSServiceErr_Unknown;
  ASSERT_EQ(0, dt_dnssd_new_with_size(loop_, &h, 0, 0));
  // The version request is still set to fail here, which shows that a handle made with flags 0
  // does not depend on it.
  EXPECT_FALSE(dt_dnssd_is_shared(h));
  Calls calls;
  EXPECT_EQ(nullptr, dt_dnssd_query_service(h, "", on_change, &calls));
  EXPECT_EQ(nullptr, dt_dnssd_query_service(h, nullptr, on_change, &calls));
  // The errors are used up in the order of the starts: SRV starts, TXT fails, and the caller must
  // get no half-made query.
  fake_.start_errors = {kDNSServiceErr_NoError, kDNSServiceErr_NoMemory};
  EXPECT_EQ(nullptr, dt_dnssd_query_service(h, "a._x._udp.local", on_change, &calls));
  EXPECT_EQ(0u, fake_.live_refs()) << "the SRV query that did start is released";
  dt_dnssd_release(h);
}

TEST(DnssdRecordData, NamesSrvAndTxtItemsAreReadWithinTheirBounds) {
  char buf[16];
  // The result is the length of the dotted name or an error code. On an error the text keeps the
  // whole labels read before it: with 8 bytes, "abc." fits, but adding "def." and the terminator
  // would need 9.
  struct Case {
    std::vector<uint8_t> data;
    int buflen;
    int result;
    const char *text;
  } cases[] = {
      {{3, 'a', 'b', 'c', 0}, 16, 4, "abc."},
      {{1, 'a', 2, 'b', 'c'}, 16, 5, "a.bc."},  // the end of the data ends it
      {{64}, 16, DT_DNSSD_ERR_MALFORMED, ""},
      {{0xC0, 0x0C}, 16, DT_DNSSD_ERR_MALFORMED, ""},
      {{5, 'a', 'b'}, 16, DT_DNSSD_ERR_OTHER, ""},
      {{1, 'a', 3, 'b', 0, 'c', 0}, 16, DT_DNSSD_ERR_MALFORMED, "a."},  // a zero byte inside a label
      {{3, 'a', 'b', 'c', 3, 'd', 'e', 'f', 0}, 8, DT_DNSSD_ERR_BUFFER, "abc."},
      {{}, 16, 0, ""},
  };
  for (const auto &c : cases) {
    // Filled with a visible character, so a missing terminator shows up in the string comparison,
    // even for empty data.
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(c.result, dt_dns_rdata_to_name(c.data.data(), static_cast<int>(c.data.size()), buf, c.buflen));
    EXPECT_STREQ(c.text, buf);
  }

  dt_dnssd_txt_cursor cur;
  dt_dnssd_txt_item item;
  // Three items: "txtvers=1", "flag", and one that claims 9 bytes where only 1 is left. The walk
  // returns 9, 4 and then an error.
  const uint8_t txt[] = {9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 4, 'f', 'l', 'a', 'g', 9, 'x'};
  dt_dnssd_txt_cursor_init(&cur, txt, sizeof txt);
  ASSERT_EQ(9, dt_dnssd_txt_nvpair_unpack_next(&cur, &item));
  EXPECT_STREQ("txtvers", item.text);
  size_t len = 0;
  const char *v = dt_dnssd_txt_nvpair_value(&item, &len);
  ASSERT_NE(nullptr, v);
  // The value is read by its length; the key was cut at the '=' sign, so text holds "txtvers"
  // alone.
  EXPECT_EQ("1", std::string(v, len));
  ASSERT_EQ(4, dt_dnssd_txt_nvpair_unpack_next(&cur, &item));
  EXPECT_STREQ("flag", item.text);
  // An item without '=' has no value, which is told apart from an empty one by the null pointer.
  EXPECT_EQ(nullptr, dt_dnssd_txt_nvpair_value(&item, &len));
  EXPECT_EQ(DT_DNSSD_ERR_MALFORMED, dt_dnssd_txt_nvpair_unpack_next(&cur, &item));
  // A zero length byte ends the walk, even though a well-formed item follows it.
  const uint8_t ends[] = {0, 3, 'a', '=', 'b'};
  dt_dnssd_txt_cursor_init(&cur, ends, sizeof ends);
  EXPECT_EQ(0, dt_dnssd_txt_nvpair_unpack_next(&cur, &item));
}

TEST_F(DnssdClient, ShortSrvDataGivesPortZeroAndAnError) {
  dt_dnssd *h = nullptr;
  Calls calls;
  int s = 0, t = 0;
  struct dt_dnssd_query_service *q = shared_query(&h, calls, s, t);
  // Six bytes hold priority, weight and port but no host. The port bytes would read as 4444, yet
  // the record counts as too short and its port is 0.
  fake_.queue_record(s, kDNSServiceFlagsAdd, 2, kDNSServiceType_SRV, {0, 0, 0, 0, 0x11, 0x5C});
  step(loop_);
  const dt_dnssd_rdata *r = dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 0);
  ASSERT_NE(nullptr, r);
  // Filled beforehand, so the test can see that the error clears the buffer.
  char host[32] = "unchanged";
  EXPECT_EQ(0, dt_dnssd_srv_port(r));
  EXPECT_EQ(DT_DNSSD_ERR_MALFORMED, dt_dnssd_srv_host(r, host, sizeof host));
  EXPECT_STREQ("", host);
  EXPECT_EQ(nullptr, dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 99));
  dt_dnssd_query_delete(q);
  dt_dnssd_release(h);
}

TEST_F(DnssdClient, HostLookupTakesOnlyAFourByteAnswer) {
  struct Case {
    std::vector<uint8_t> data;
    DNSServiceErrorType error;
    aud_error_t result;
  } cases[] = {
      {{10, 0, 0, 7}, kDNSServiceErr_NoError, AUD_SUCCESS},
      {std::vector<uint8_t>(16, 1), kDNSServiceErr_NoError, AUD_ERR_NOTFOUND},
      {{}, kDNSServiceErr_NoSuchRecord, AUD_ERR_NOTFOUND},
  };
  for (const auto &c : cases) {
    // The lookup blocks until it has its answer, so the reply is queued from inside the start of
    // the operation.
    fake_.on_start = [&](const FakeDnsSd::Op &op) {
      EXPECT_EQ(kDNSServiceType_A, op.rrtype);
      EXPECT_EQ(kDNSServiceFlagsForceMulticast, op.flags);
      fake_.queue_record(op.id, kDNSServiceFlagsAdd, 2, kDNSServiceType_A, c.data, c.error);
    };
    uint8_t addr[4] = {};
    const aud_utime_t wait = {5, 0};
    EXPECT_EQ(c.result, dt_dnssd_gethostbyname_inet("dev.local", addr, &wait, 1));
    // The address is compared only on success; the other two cases, 16 bytes of data and a
    // provider error, give none.
    if (c.result == AUD_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(addr, c.data.data(), 4));
    }
    EXPECT_EQ(0u, fake_.live_refs());
  }
  // No answer: the wait ends at its bound.
  fake_.on_start = nullptr;
  // With nothing queued, only the 20000 µs limit can end the call. The last argument 0 starts the
  // operation with no flags, where 1 forced multicast.
  uint8_t addr[4] = {};
  const aud_utime_t wait = {0, 20000};
  EXPECT_EQ(AUD_ERR_DNSSDFAIL, dt_dnssd_gethostbyname_inet("dev.local", addr, &wait, 0));
  EXPECT_EQ(0u, fake_.ops().back().flags);
  EXPECT_EQ(0u, fake_.live_refs());
}

// The library on the real engine, against the responder stand-in.
TEST(DnssdClientOnEngine, QueryAndHostLookupFindTheResponder) {
  // The engine and the responder use real sockets, so the test must run in a private network
  // namespace.
  ASSERT_TRUE(daved_test::in_private_netns());
  daved_hostsim::MulticastDnsResponder responder;
  ASSERT_TRUE(responder.start());
  daved_hostsim::MdnsService s;
  s.instance = "default";
  s.type = "_daved-ddm-c._tcp";
  s.host = "ddm";
  s.port = 8000;
  responder.add_service(s);

  for (const int flags : {DT_DNSSD_FLAG_SHARED, 0}) {
    SCOPED_TRACE(flags != 0 ? "shared" : "non-shared");
    aud_event_loop *loop = nullptr;
    ASSERT_EQ(AUD_SUCCESS, aud_event_loop_new(&loop));
    dt_dnssd *h = nullptr;
    ASSERT_EQ(0, dt_dnssd_new_with_size(loop, &h, flags, 0));
    EXPECT_EQ(flags != 0, dt_dnssd_is_shared(h) != 0);
    Calls calls;
    struct dt_dnssd_query_service *q =
        dt_dnssd_query_service(h, "default._daved-ddm-c._tcp.local", on_change, &calls);
    ASSERT_NE(nullptr, q);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned seen = 0;
    // SRV and TXT may come in separate callbacks, so their flags are gathered until both are in or
    // five seconds have passed. The whole list is gone through each turn; setting the same bits
    // again changes nothing.
    while ((seen & (DT_DNSSD_QUERY_SRV_ADDED | DT_DNSSD_QUERY_TXT_ADDED)) !=
               (DT_DNSSD_QUERY_SRV_ADDED | DT_DNSSD_QUERY_TXT_ADDED) &&
           std::chrono::steady_clock::now() < end) {
      step(loop, 20);
      for (unsigned f : calls.flags) {
        seen |= f;
      }
    }
    ASSERT_EQ(1, dt_dnssd_rdata_list_count(dt_dnssd_query_results_srv(q)));
    const dt_dnssd_rdata *r = dt_dnssd_rdata_list_get(dt_dnssd_query_results_srv(q), 0);
    char host[64];
    EXPECT_GT(dt_dnssd_srv_host(r, host, sizeof host), 0);
    EXPECT_STREQ("ddm.local.", host);
    EXPECT_EQ(8000, dt_dnssd_srv_port(r));

    uint8_t addr[4] = {};
    const aud_utime_t wait = {5, 0};
    EXPECT_EQ(AUD_SUCCESS, dt_dnssd_gethostbyname_inet("ddm.local", addr, &wait, 1));
    // The responder answers with a loopback address here.
    EXPECT_EQ(127, addr[0]);
    // Taken down from the inside out: the query, then its handle, then the loop the handle was
    // made on.
    dt_dnssd_query_delete(q);
    dt_dnssd_release(h);
    aud_event_loop_delete(loop);
  }
}

}  // namespace
