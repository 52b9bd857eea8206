// Unicast DNS lookups against a fake server on loopback: ids, resends, and
// replies that must not be believed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "aud_env.h"
#include "dt_nslookup.h"
#include "fake_dns_server.h"
#include "stack_stepper.h"

namespace {

using hostsim::FakeDnsServer;

// SetUp registers this same string with the server and request_ asks for it, so in the default
// mode the answer's name matches the question.
constexpr const char *k_name = "default._daved-ddm-c._tcp.example.com";

// One callback call, copied into strings and integers so that a test can inspect it after the
// record is gone. The request pointer is kept for comparing identity only.
struct Seen {
  dt_nslookup_request *request;
  unsigned rcode;
  uint16_t type;
  std::string name;
  std::string target;
  uint16_t port;
  bool end_of_packet;
};

class NsLookup : public ::testing::Test {
 protected:
  // server_ is a member and so already exists here, which is why its port can be handed to the
  // lookup. The lookup gets 4 slots, the number SlotsRunOut relies on.
  void SetUp() override {
    ASSERT_EQ(aud_env_new(6, &env_), AUD_SUCCESS);
    ASSERT_EQ(daved_runtime_new(env_, &rt_), AUD_SUCCESS);
    ns_ = dt_nslookup_alloc(env_, nullptr, 4);
    ASSERT_NE(ns_, nullptr);
    server_.set_srv(k_name, "ddm.example.com", 8000);
    ASSERT_EQ(dt_nslookup_init_with_port(ns_, htonl(INADDR_LOOPBACK), server_.port()), AUD_SUCCESS);
    dt_nslookup_set_default_callback(ns_, record_cb, this);
  }
  void TearDown() override {
    dt_nslookup_free(ns_);
    daved_runtime_delete(rt_);
    aud_env_delete(env_);
  }

  // Serves both as request_'s callback and as the default one. A null request marks a default
  // call, whose context comes from the lookup instead; both contexts are the fixture.
  static void record_cb(dt_nslookup *lookup, dt_nslookup_request *request, unsigned rcode,
                        const dt_dns_resource *record) {
    auto *self = static_cast<NsLookup *>(request != nullptr ? request->context
                                                            : dt_nslookup_get_default_context(lookup));
    // Both pointers must be null for the end of a packet. A name error also has no record but does
    // carry its request, so it gives end_of_packet false and an empty name.
    Seen s{request, rcode, 0, "", "", 0, record == nullptr && request == nullptr};
    if (record != nullptr) {
      s.type = record->type;
      s.name = record->name;
      if (record->type == DT_DNS_RR_SRV) {
        s.target = record->rr.srv.target;
        s.port = record->rr.srv.port;
      }
    }
    // Stored before the hook runs, so on_record_ and whatever it starts already see this entry.
    self->seen_.push_back(s);
    if (self->on_record_) {
      self->on_record_();
    }
  }

  // Counts calls made for the request, including those without a record; that is how a name error
  // counts as 1.
  size_t records_for(const dt_nslookup_request *r) const {
    size_t n = 0;
    for (const Seen &s : seen_) {
      n += s.request == r ? 1 : 0;
    }
    return n;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  daved_test::ClockOffsetGuard clock_guard_;
  FakeDnsServer server_{"127.0.0.1", 0};
  aud_env *env_ = nullptr;
  daved_runtime *rt_ = nullptr;
  dt_nslookup *ns_ = nullptr;
  dt_nslookup_request request_{k_name, DT_DNS_RR_SRV, record_cb, this, 0};
  std::vector<Seen> seen_;
  std::function<void()> on_record_;
};

TEST_F(NsLookup, AnswerReachesTheRequestAndIdsCarryTheSlot) {
  ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return records_for(&request_) == 1; }));
  EXPECT_EQ(seen_[0].rcode, 0u);
  EXPECT_EQ(seen_[0].target, "ddm.example.com");
  EXPECT_EQ(seen_[0].port, 8000);
  auto q = server_.queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].name, k_name);
  EXPECT_EQ(q[0].type, DT_DNS_RR_SRV);
  EXPECT_EQ(q[0].flags & 0x0100, 0x0100);  // recursion desired
  EXPECT_EQ(q[0].id & 0xFF, 0x80);         // slot 0, bit 7 set
  const uint16_t first_id = q[0].id;

  // The slot's next question has other upper bits; a late reply to the first is dropped.
  dt_nslookup_query_done(ns_, &request_);
  ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
  EXPECT_EQ(dt_nslookup_request_id(ns_, &request_) & 0xFF, 0x80);
  // Both ids end in 0x80 because the slot is the same, so the difference must lie in the upper
  // eight bits.
  EXPECT_NE(dt_nslookup_request_id(ns_, &request_), first_id);
}

TEST_F(NsLookup, NameErrorIsReportedOnceAndNotResent) {
  server_.set_mode(FakeDnsServer::Mode::NxDomain);
  ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return records_for(&request_) == 1; }));
  EXPECT_EQ(seen_[0].rcode, 3u);
  EXPECT_TRUE(seen_[0].name.empty());
  // Goes further than the 3 that brings a resend in the test of dropped replies, so a question
  // still pending would show up as a second query.
  daved_test::advance(rt_, 4);
  daved_test::step_for(rt_, 50);
  EXPECT_EQ(server_.query_count(), 1u);
  EXPECT_EQ(records_for(&request_), 1u);
}

TEST_F(NsLookup, RepliesThatMustNotBeBelievedAreDroppedAndTheQuestionResent) {
  const FakeDnsServer::Mode modes[] = {FakeDnsServer::Mode::WrongId, FakeDnsServer::Mode::WrongSourcePort,
                                       FakeDnsServer::Mode::Silence};
  for (auto mode : modes) {
    seen_.clear();
    server_.set_mode(mode);
    // The server's count runs on across the modes, so each pass compares with its own starting
    // value: before + 1 is the question, before + 2 the resend.
    size_t before = server_.query_count();
    ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
    ASSERT_TRUE(server_.wait_for_queries(before + 1, std::chrono::seconds(60)));
    // Gives a false reply time to arrive and be handled before the check that nothing was
    // delivered.
    daved_test::step_for(rt_, 100);
    EXPECT_EQ(records_for(&request_), 0u) << static_cast<int>(mode);
    daved_test::advance(rt_, 3);
    EXPECT_TRUE(server_.wait_for_queries(before + 2, std::chrono::seconds(60))) << static_cast<int>(mode);
    dt_nslookup_query_done(ns_, &request_);
  }
}

TEST_F(NsLookup, MalformedRecordsAreNotDelivered) {
  for (auto mode : {FakeDnsServer::Mode::CompressionLoop, FakeDnsServer::Mode::TruncatedRecord}) {
    seen_.clear();
    server_.set_mode(mode);
    // With no record expected, the end-of-packet report is the only thing the wait below can end
    // on.
    dt_nslookup_set_notify_end_of_packet(ns_, 1);
    ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
    ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !seen_.empty(); }));
    // Only the end of the reply is reported; no record got through.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_TRUE(seen_[0].end_of_packet);
    dt_nslookup_query_done(ns_, &request_);
  }
}

TEST_F(NsLookup, RecordOfAnotherNameGoesToTheDefaultCallback) {
  server_.set_mode(FakeDnsServer::Mode::UnrelatedSrv);
  ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return !seen_.empty(); }));
  EXPECT_EQ(seen_[0].request, nullptr);
  EXPECT_EQ(seen_[0].name, "evil._tcp.example");
  EXPECT_EQ(records_for(&request_), 0u);
}

TEST_F(NsLookup, RequestFromACallbackIsSentAfterTheReply) {
  dt_nslookup_request second{"other.example.com", DT_DNS_RR_SRV, record_cb, this, 0};
  size_t queries_when_called = 0;
  on_record_ = [&] {
    // The hook runs for every callback; a slot_ref of 0 means second has not been queried yet, so
    // it is sent just once.
    if (second.slot_ref == 0) {
      queries_when_called = server_.query_count();
      EXPECT_EQ(dt_nslookup_query(ns_, &second), AUD_SUCCESS);
    }
  };
  ASSERT_EQ(dt_nslookup_query(ns_, &request_), AUD_SUCCESS);
  ASSERT_TRUE(daved_test::step_until(rt_, [&] { return second.slot_ref != 0; }));
  EXPECT_EQ(queries_when_called, 1u);
  EXPECT_TRUE(server_.wait_for_queries(2, std::chrono::seconds(60)));
  EXPECT_EQ(server_.queries()[1].name, "other.example.com");
  // request_ still holds slot 0, so second gets slot 1 and an id ending in 0x81; the mask strips
  // bit 7 and leaves 1.
  EXPECT_EQ(server_.queries()[1].id & 0x7F, 1);
  // second lives on this test's stack, while the lookup lasts until TearDown, so it is released
  // here.
  dt_nslookup_query_done(ns_, &second);
}

TEST_F(NsLookup, SlotsRunOut) {
  // Sized once and never grown, so the addresses given to the lookup stay valid.
  std::vector<dt_nslookup_request> requests(5,
                                            dt_nslookup_request{k_name, DT_DNS_RR_SRV, record_cb, this, 0});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dt_nslookup_query(ns_, &requests[i]), AUD_SUCCESS);
  }
  EXPECT_EQ(dt_nslookup_query(ns_, &requests[4]), AUD_ERR_NOMEMORY);
  for (auto &r : requests) {
    dt_nslookup_query_done(ns_, &r);
  }
}

}  // namespace
