// The simulated device's ARCP port, against hand-written requests: what it
// answers, what it refuses, and each fault mode.
#include "arcp_responder.h"
#include "routing_transport_fixture.h"

namespace routing_test {
namespace {

using arcp_responder::ArcpResponder;
using arcp_responder::Faults;

// Version 0x280D is the upper bound the tests work against: a request with 0x2809 is taken, one
// with 0x280E is refused.
arcp_bodies::Device device_280d() {
  arcp_bodies::Device d;
  d.arcp_version = 0x280D;
  return d;
}

// Each test builds its own responder, but all exchanges of a test share one socket, peer_. An
// answer left unread would be returned by the next exchange, so a test has to read every datagram
// it provokes.
class Responder : public ::testing::Test {
 protected:
  aud_sockaddr device_address(const ArcpResponder &r) {
    aud_sockaddr a{};
    aud_sockaddr_init(&a, AF_INET, "127.0.0.1", r.port());
    return a;
  }
  // Sends a request and returns what came back within the bound (empty when nothing).
  Bytes exchange(ArcpResponder &r, const Bytes &request, aud_sockaddr *from = nullptr,
                 int timeout_ms = 2000) {
    peer_.send_to(device_address(r), request);
    return peer_.receive(from, timeout_ms);
  }
  // A request that should get no answer: waits for the device to take it, then briefly for an answer.
  Bytes unanswered(ArcpResponder &r, const Bytes &request) {
    // The count is taken before the send. Taken afterwards, it could already include this request,
    // and the wait would be for one more that never comes.
    const size_t before = r.requests().size();
    peer_.send_to(device_address(r), request);
    // The 30 seconds are only an upper bound. Knowing that the device has the request is what lets
    // the 100 ms below count as silence rather than slowness.
    EXPECT_TRUE(r.wait_for_requests(before + 1, 30000));
    return peer_.receive(nullptr, 100);
  }
  UdpPeer peer_;
};

TEST_F(Responder, AnswersPingAndUnknownOpcodesFromItsPortToTheSender) {
  ArcpResponder r(device_280d());
  aud_sockaddr from{};
  // The request's version is lower than the device's, which does not stop it from being accepted;
  // only a higher one is refused.
  EXPECT_EQ(arcp(0x1234, 0x0000, 0x0001), exchange(r, arcp(0x1234, 0x0000, 0, {}, 0x2809), &from));
  EXPECT_EQ(r.port(), aud_sockaddr_port(&from));
  // An opcode the device does not know still gets an answer, with status 0x0030, so a client need
  // not wait for a timeout.
  EXPECT_EQ(arcp(0x0007, 0x7F7F, 0x0030), exchange(r, arcp(0x0007, 0x7F7F, 0)));
  const auto requests = r.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_TRUE(requests[0].accepted);
  EXPECT_EQ(0x2809, requests[0].version);
  EXPECT_EQ(arcp(0x0007, 0x7F7F, 0), requests[1].datagram);
}

TEST_F(Responder, RequestsADeviceWouldNotTakeAreRecordedButNotAnswered) {
  ArcpResponder r(device_280d());
  Bytes size_mismatch = arcp(1, 0x0000, 0);
  // A message without a body is 10 bytes long and byte 3 is the low byte of its size, so 12 claims
  // two bytes that were not sent.
  size_mismatch[3] = 12;
  const std::vector<std::pair<const char *, Bytes>> refused = {
      {"size not the datagram's", size_mismatch},
      {"status not 0", arcp(2, 0x0000, 1)},
      {"version above the device's", arcp(3, 0x0000, 0, {}, 0x280E)},
      {"shorter than a header", Bytes{0x28, 0x0D, 0x00}},
  };
  // These are sent without waiting in between. The valid request after them marks the point at
  // which the device has gone through all four.
  for (const auto &[what, bytes] : refused) {
    peer_.send_to(device_address(r), bytes);
  }
  // An answer to any refused request would have been queued first and read here in place of this
  // one, so seqnum 4 also shows that the others stayed silent.
  EXPECT_EQ(arcp(4, 0x0000, 1), exchange(r, arcp(4, 0x0000, 0)));  // the one after them is answered
  const auto requests = r.requests();
  // Fatal on failure, because the loop below indexes the first four records.
  ASSERT_EQ(5u, requests.size());
  for (size_t i = 0; i < 4; i++) {
    EXPECT_FALSE(requests[i].accepted) << refused[i].first;
  }
  EXPECT_EQ(1u, r.answers_sent());
}

TEST_F(Responder, FaultModesChangeWhatComesBack) {
  ArcpResponder r(device_280d());
  const Bytes ping = arcp(0x0100, 0x0000, 0);
  const Bytes answer = arcp(0x0100, 0x0000, 1);
  struct Case {
    const char *what;
    Faults faults;
    Bytes expected;  // empty: nothing comes back
  };
  // f is reset to {} before each case, so that a fault from one case does not stay on in the next.
  Faults f;
  std::vector<Case> cases;
  f = {};
  f.drop_all = true;
  cases.push_back({"drop all", f, {}});
  f = {};
  f.wrong_seqnum = true;
  cases.push_back({"wrong seqnum", f, arcp(0x0101, 0x0000, 1)});
  f = {};
  f.status_zero = true;
  cases.push_back({"status 0", f, arcp(0x0100, 0x0000, 0)});
  f = {};
  f.size_above_datagram = true;
  Bytes above = answer;
  // The answer is 10 bytes long; a size of 11 claims one byte more than the datagram holds.
  above[3] = 11;
  cases.push_back({"size above the datagram", f, above});
  f = {};
  f.short_datagram = true;
  // The first 9 bytes of a correct answer, one short of a whole header.
  cases.push_back({"under 10 bytes", f, Bytes(answer.begin(), answer.begin() + 9)});
  f = {};
  f.status_for_opcode[0x0000] = 0x0031;
  cases.push_back({"given status", f, arcp(0x0100, 0x0000, 0x0031)});
  f = {};
  // Stored with seqnum 0xFFFF and expected back with the request's 0x0100, while status 0x8112 and
  // the body {1, 2} stay as given.
  f.body_for_opcode[0x0000] = arcp(0xFFFF, 0x0000, 0x8112, {1, 2});
  cases.push_back({"pre-built body, seqnum patched", f, arcp(0x0100, 0x0000, 0x8112, {1, 2})});
  f = {};
  // The delay lies far inside the 2000 ms that exchange() waits. Only the content is checked, not
  // how late it came.
  f.delay_ms = 50;
  cases.push_back({"late", f, answer});
  for (const Case &c : cases) {
    r.set_faults(c.faults);
    // An empty expectation selects unanswered(), which waits for the request to be recorded and
    // then only briefly for an answer; exchange() would spend its full timeout on silence.
    EXPECT_EQ(c.expected, c.expected.empty() ? unanswered(r, ping) : exchange(r, ping)) << c.what;
  }

  // Dropping the next two, then answering; duplicates; another port and address.
  f = {};
  // The responder counts this down itself: the first two pings are dropped and the third is
  // answered with no further set_faults() call.
  f.drop_next = 2;
  r.set_faults(f);
  EXPECT_TRUE(unanswered(r, ping).empty());
  EXPECT_TRUE(unanswered(r, ping).empty());
  EXPECT_EQ(answer, exchange(r, ping));
  f = {};
  // The number is of extra copies, so one ping brings three datagrams. All three are read below,
  // or the next exchange would get a leftover one.
  f.duplicates = 2;
  r.set_faults(f);
  EXPECT_EQ(answer, exchange(r, ping));
  EXPECT_EQ(answer, peer_.receive());
  EXPECT_EQ(answer, peer_.receive());
  aud_sockaddr from{};
  f = {};
  f.from_other_port = true;
  r.set_faults(f);
  EXPECT_EQ(answer, exchange(r, ping, &from));
  // The bytes are the same as a normal answer's, so only the sender's port gives this fault away.
  EXPECT_NE(r.port(), aud_sockaddr_port(&from));
  f = {};
  f.from_other_address = true;
  r.set_faults(f);
  EXPECT_EQ(answer, exchange(r, ping, &from));
  EXPECT_EQ(r.port(), aud_sockaddr_port(&from));
  char text[64];
  EXPECT_EQ(std::string("127.0.0.2:"),
            std::string(aud_sockaddr_to_string(&from, text, sizeof text)).substr(0, 10));
}

// Takes the profile by value and sets the version over whatever the profile chose.
arcp_bodies::Device at_280d(arcp_bodies::Device d) {
  d.arcp_version = 0x280D;
  return d;
}

// A 0x2013 request: one label entry {label id, channel id, text offset} and the text.
Bytes relabel(uint16_t seq, uint16_t label, uint16_t channel, const char *name) {
  // Text offsets count from the start of the message: 10 bytes of header, 2 before the entry and 6
  // of entry make 18. Offset 0 says that there is no text.
  Bytes body = cat({Bytes{1, 1}, u16(label), u16(channel), u16(name ? 18 : 0)});
  if (name) {
    body = cat({body, str(name)});
  }
  return arcp(seq, 0x2013, 0, body);
}

TEST_F(Responder, RenamesAreCarriedByLaterLabelAnswers) {
  ArcpResponder r(at_280d(arcp_bodies::legacy_profile("preamp", 4)));
  const Bytes all_labels = arcp(9, 0x2010, 0, cat({Bytes{0, 1}, u16(1), u16(0)}));
  // Every relabel below uses seqnum 1, so one acknowledgement fits all steps; the label query uses
  // 9 to keep its answers apart.
  const Bytes ack = arcp(1, 0x2013, 1);
  struct Step {
    const char *what;
    Bytes request;
    Bytes labels;  // the 0x2010 answer's body after it
  };
  // The steps run in order on one device, and each starts from the labels the one before left.
  // With two entries the texts start at 10 + 2 + 2 * 6 = 24, and "Vox" with its terminator takes 4
  // bytes, which puts "Kick" at 28.
  const Step steps[] = {
      {"a new label on channel 2", relabel(1, 0, 2, "Vox"),
       cat({Bytes{0, 1}, u16(1), u16(2), u16(18), str("Vox")})},
      {"the same text moves it to channel 3", relabel(1, 0, 3, "Vox"),
       cat({Bytes{0, 1}, u16(1), u16(3), u16(18), str("Vox")})},
      {"a second label, by its own name", relabel(1, 0, 1, "Kick"),
       cat({Bytes{0, 2}, u16(1), u16(3), u16(24), u16(2), u16(1), u16(28), str("Vox"), str("Kick")})},
      {"label 2 given by id to channel 3 takes label 1 off it", relabel(1, 2, 3, "Snare"),
       cat({Bytes{0, 1}, u16(2), u16(3), u16(18), str("Snare")})},
      {"no text: the channel's labels are taken back", relabel(1, 0, 3, nullptr), Bytes{0, 0}},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(ack, exchange(r, step.request)) << step.what;
    EXPECT_EQ(arcp(9, 0x2010, 1, step.labels), exchange(r, all_labels)) << step.what;
  }
}

TEST_F(Responder, MediaLabelsPagesOfAGivenSizeAndPagesThatBringNothing) {
  ArcpResponder r(at_280d(arcp_bodies::media_profile("mic", 3)));
  // 0x2438: a static array of one 6-byte entry {media id, media type, text offset}.
  Bytes label(20, 0);
  // The indexes are offsets in the whole message: the first 10 bytes of label stand in for the
  // header and are cut off below. The entry therefore starts at 20, and its three 16-bit fields
  // end at 26, the text offset.
  label[16] = 6;
  label[18] = 1;
  label[19] = 1;
  const Bytes set_label =
      arcp(2, 0x2438, 0, cat({Bytes(label.begin() + 10, label.end()), u16(2), u16(3), u16(26), str("Lead")}));
  EXPECT_EQ(arcp(2, 0x2438, 1), exchange(r, set_label));
  // Media range query {audio, 1, 0}: the count at 17, the range at 18, 10 bytes of padding.
  const Bytes channels =
      arcp(3, 0x2400, 0, cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, u16(3), u16(1), u16(0), Bytes(10, 0)}));
  const Bytes answer = exchange(r, channels);
  const Bytes lead = str("Lead");
  // Looks for the name anywhere in the answer, so the test does not depend on where the device
  // places its texts.
  EXPECT_NE(answer.end(), std::search(answer.begin(), answer.end(), lead.begin(), lead.end()));

  auto status_and_count = [](const Bytes &m) {
    // The count is at byte 17, so at least 18 bytes are needed. A missing or shorter answer gives
    // -1, which no real count equals. The status is big-endian: 0x81 and 0x12 make 0x8112.
    return m.size() >= 18 ? std::make_pair(uint16_t(m[8] << 8 | m[9]), int(m[17]))
                          : std::make_pair(uint16_t(0), -1);
  };
  EXPECT_EQ(std::make_pair(uint16_t(1), 3), status_and_count(answer));
  Faults f;
  // With three channels and pages of two, a page cannot hold them all, so the status is 0x8112
  // instead of the 1 seen above.
  f.page_entries_for_opcode[0x2400] = 2;
  f.empty_pages_for_opcode[0x2400] = 1;
  r.set_faults(f);
  EXPECT_EQ(std::make_pair(uint16_t(0x8112), 0), status_and_count(exchange(r, channels)));
  EXPECT_EQ(std::make_pair(uint16_t(0x8112), 2), status_and_count(exchange(r, channels)));
  // The empty page came once; the page size stays.
  EXPECT_EQ(std::make_pair(uint16_t(0x8112), 2), status_and_count(exchange(r, channels)));
}

TEST_F(Responder, ProfileOptionsShapeTheCapabilityAnswer) {
  arcp_bodies::ProfileOptions bare;
  // Such a device answers the capability request with status 0x0601 and no body.
  bare.describes_nothing = true;
  ArcpResponder nothing(at_280d(arcp_bodies::legacy_profile("empty", 8, bare)));
  EXPECT_EQ(arcp(5, 0x1000, 0x0601), exchange(nothing, arcp(5, 0x1000, 0)));

  arcp_bodies::ProfileOptions options;
  options.names_by_1003 = true;
  options.channel_values = true;
  options.names_step = false;
  ArcpResponder r(at_280d(arcp_bodies::legacy_profile("preamp", 8, options)));
  const Bytes caps = exchange(r, arcp(6, 0x1000, 0));
  // Fatal on failure, since bytes up to 35 are read below.
  ASSERT_GE(caps.size(), 48u);
  EXPECT_EQ(0x0300, caps[10] << 8 | caps[11]);                                  // flags 0x100 | 0x200
  EXPECT_EQ(Bytes({0, 0, 0, 0}), Bytes(caps.begin() + 32, caps.begin() + 36));  // no 0x20000
  EXPECT_EQ(arcp(7, 0x2032, 1, cat({Bytes{0, 1}, u16(1), u16(8), u16(1)})),
            exchange(r, arcp(7, 0x2032, 0, cat({Bytes{0, 1}, u16(1), u16(0)}))));
}

}  // namespace
}  // namespace routing_test
