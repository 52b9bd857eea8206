// Frames of the Domain Manager channel over a plain TCP connection on
// loopback; the peer writes hand-made bytes.
#include "tls_tcp_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One record serves all three callbacks, so kind has to be checked first. On Active and Message
// events error still holds its default, BadSync, and means nothing.
struct Event {
  enum Kind { Active, Message, Error } kind;
  message_header_t header{};
  std::vector<signed char> payload;
  connection_cb::ErrorType error = connection_cb::BadSync;
};

// The callbacks run on the thread that runs io_, while the test body waits on its own thread.
// mutex_ guards events_ between the two.
class Recorder : public connection_cb {
 public:
  void onError(std::shared_ptr<connection_base>, ErrorType type) override {
    push({Event::Error, {}, {}, type});
  }
  void onActive(std::shared_ptr<connection_base>) override { push({Event::Active}); }
  void onMessage(std::shared_ptr<connection_base>, message_header_t header,
                 std::vector<signed char> payload) override {
    push({Event::Message, header, std::move(payload)});
  }

  // Waits (bounded) until n events have arrived and returns them.
  std::vector<Event> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so events that came earlier count at once. After
    // ten seconds the wait gives up and a shorter list is returned, which is why the tests assert
    // the size before indexing.
    cond_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  void push(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
};

// The cast keeps the low eight bits only, so each value must already be a single byte. push_back
// also lets zero bytes through, which a C string literal would end at.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Twelve bytes, three 32-bit words, highest byte first. A length of 3000 (0x0BB8) ends the header
// with 00 00 0B B8.
std::string header(uint32_t sync, uint32_t type, uint32_t length) {
  return bytes({sync >> 24, (sync >> 16) & 0xff, (sync >> 8) & 0xff, sync & 0xff, type >> 24,
                (type >> 16) & 0xff, (type >> 8) & 0xff, type & 0xff, length >> 24, (length >> 16) & 0xff,
                (length >> 8) & 0xff, length & 0xff});
}

// Gives expected text the element type of Event::payload, so the two vectors compare directly.
std::vector<signed char> payloadOf(const std::string &s) {
  return std::vector<signed char>(s.begin(), s.end());
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor
    // is already listening, so the blocking connect can finish before accept is called on the same
    // thread.
    asio::ip::tcp::acceptor acceptor(peerContext_, {asio::ip::make_address("127.0.0.1"), 0});
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    socket->connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    // Without this, small writes could be held back and merged, and the split-frame test would
    // exercise fewer partial reads.
    peer_.set_option(asio::ip::tcp::no_delay(true));
    recorder_ = std::make_shared<Recorder>();
    // The connection plays the client, so frames sent by the peer must carry the server's sync
    // word to be accepted.
    connection_ = std::make_shared<tcp_connection>(socket, recorder_, kTlsTcpSyncFromServer);
  }

  void TearDown() override {
    // A test that never called startAndRun has no thread to stop. Otherwise the join must come
    // before the members are destroyed, because destroying a joinable std::thread ends the process
    // and the thread still uses io_.
    if (thread_.joinable()) {
      asio::post(io_, [c = connection_] { c->deactivate(); });
      work_.reset();
      io_.stop();
      thread_.join();
    }
  }

  void startAndRun() {
    // start() runs before the thread exists, so it cannot race with handlers.
    connection_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  void send(const std::string &data) { asio::write(peer_, asio::buffer(data)); }

  // Reads exactly n bytes that the connection wrote.
  std::string receive(size_t n) {
    // The buffer's size sets how much asio::read waits for: it blocks until n bytes are there and
    // throws if the stream ends sooner.
    std::string data(n, '\0');
    asio::read(peer_, asio::buffer(data));
    return data;
  }

  void enqueue(std::vector<signed char> frame) {
    // Posting makes enqueueMessage run on the io_ thread along with the connection's handlers. The
    // lambda is mutable so that the frame can be moved on instead of copied.
    asio::post(io_, [c = connection_, f = std::move(frame)]() mutable { c->enqueueMessage(std::move(f)); });
  }

  asio::io_context io_;
  // Keeps io_.run() from returning when no operation is pending, for example after an error has
  // ended reading. It is built from io_ and so must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // This context is not run: the peer uses blocking calls on the test thread only.
  asio::io_context peerContext_;
  asio::ip::tcp::socket peer_{peerContext_};
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<tcp_connection> connection_;
  std::thread thread_;
};

TEST_F(Framing, TwoFramesInOneSegmentAreTwoMessagesInOrder) {
  startAndRun();
  // One write of 29 bytes, 15 for the first frame and 14 for the second. Three events are awaited
  // because Active comes first.
  send(header(kTlsTcpSyncFromServer, 2, 3) + "abc" + header(kTlsTcpSyncFromServer, 7, 2) + "de");
  auto events = recorder_->waitFor(3);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(Event::Active, events[0].kind);
  ASSERT_EQ(Event::Message, events[1].kind);
  EXPECT_EQ(2u, events[1].header.type);
  EXPECT_EQ(3u, events[1].header.length);
  EXPECT_EQ(payloadOf("abc"), events[1].payload);
  ASSERT_EQ(Event::Message, events[2].kind);
  EXPECT_EQ(7u, events[2].header.type);
  EXPECT_EQ(payloadOf("de"), events[2].payload);
}

TEST_F(Framing, FrameSplitAcrossManySegmentsIsDeliveredOnceWhole) {
  startAndRun();
  const std::string payload(3000, 'x');
  const std::string frame = header(kTlsTcpSyncFromServer, 2, payload.size()) + payload;
  // The 3012 bytes go out in 431 pieces, the last one 2 bytes long, and the first cut falls inside
  // the 12-byte header.
  for (size_t at = 0; at < frame.size(); at += 7) {
    send(frame.substr(at, 7));
  }
  // An empty frame of another type marks the end: had the large frame been delivered twice,
  // events[2] would have type 2 instead of 6.
  send(header(kTlsTcpSyncFromServer, 6, 0));
  auto events = recorder_->waitFor(3);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(payloadOf(payload), events[1].payload);
  EXPECT_EQ(6u, events[2].header.type);
}

TEST_F(Framing, BadSyncWordIsReportedAndStopsReading) {
  startAndRun();
  testing::internal::CaptureStdout();
  send(header(kTlsTcpSyncFromClient, 2, 0) + header(kTlsTcpSyncFromServer, 2, 0));
  auto events = recorder_->waitFor(2);
  // The capture ends as soon as the error event is seen, so the message has to be printed before
  // onError is called.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(Event::Error, events[1].kind);
  EXPECT_EQ(connection_cb::BadSync, events[1].error);
  // Both words are printed in decimal; 3105503014 is 0xB91A3726, the client's word sent above.
  EXPECT_EQ("Bad Sync String (expected=3105503013, received=3105503014).\n", out);
}

TEST_F(Framing, EmptyPayloadIsAMessageAndReadingGoesOn) {
  startAndRun();
  send(header(kTlsTcpSyncFromServer, 6, 0) + header(kTlsTcpSyncFromServer, 2, 1) + "z");
  auto events = recorder_->waitFor(3);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(Event::Message, events[1].kind);
  EXPECT_TRUE(events[1].payload.empty());
  EXPECT_EQ(payloadOf("z"), events[2].payload);
}

TEST_F(Framing, OversizeLengthIsAPayloadErrorWithoutAllocation) {
  startAndRun();
  // No payload follows, so the error can only come from the length itself.
  send(header(kTlsTcpSyncFromServer, 7, kMaxInboundPayload + 1));
  auto events = recorder_->waitFor(2);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(Event::Error, events[1].kind);
  EXPECT_EQ(connection_cb::ReadPayload, events[1].error);
  // A peer that closes early also gives ReadPayload; lastError() tells the two apart.
  EXPECT_EQ(std::make_error_code(std::errc::message_size), connection_->lastError());
}

TEST_F(Framing, LargestAcceptedLengthIsRead) {
  startAndRun();
  const std::string payload(kMaxInboundPayload, 'q');
  send(header(kTlsTcpSyncFromServer, 7, kMaxInboundPayload) + payload);
  auto events = recorder_->waitFor(2);
  ASSERT_EQ(2u, events.size());
  ASSERT_EQ(Event::Message, events[1].kind);
  EXPECT_EQ(kMaxInboundPayload, events[1].payload.size());
}

TEST_F(Framing, PeerCloseMidPayloadIsAPayloadError) {
  startAndRun();
  // The header promises four bytes and two arrive, so the failure falls in the payload stage and
  // the partial data is not delivered.
  send(header(kTlsTcpSyncFromServer, 2, 4) + "ab");
  peer_.close();
  auto events = recorder_->waitFor(2);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(connection_cb::ReadPayload, events[1].error);
}

TEST_F(Framing, QueuedFramesAreWrittenOnceEachInOrder) {
  // Frames queued before start are dropped.
  connection_->enqueueMessage(tls_tcp_make_frame(kTlsTcpSyncFromClient, 9, "lost", 4));
  startAndRun();
  // A frame of 1 MiB is likely to need several socket writes, so the next two can be queued while
  // it is still going out.
  const std::string big(1 << 20, 'b');
  enqueue(tls_tcp_make_frame(kTlsTcpSyncFromClient, 2, big.data(), big.size()));
  enqueue(tls_tcp_make_frame(kTlsTcpSyncFromClient, 6, nullptr, 0));
  enqueue(tls_tcp_make_frame(kTlsTcpSyncFromClient, 7, "{}", 3));
  // Exact byte counts are read, so a lost, repeated or reordered frame would shift the
  // comparisons. The frame queued before start would show up here first.
  EXPECT_EQ(header(kTlsTcpSyncFromClient, 2, big.size()) + big, receive(12 + big.size()));
  EXPECT_EQ(header(kTlsTcpSyncFromClient, 6, 0), receive(12));
  // The length 3 includes the literal's terminating zero, so the expected string needs the
  // constructor that takes a length.
  EXPECT_EQ(header(kTlsTcpSyncFromClient, 7, 3) + std::string("{}\0", 3), receive(15));
}

TEST(FrameBuilder, HeaderIsBigEndianAndOversizeIsRefused) {
  auto frame = tls_tcp_make_frame(0xB91A3726u, 0x01020304u, "hi", 2);
  EXPECT_EQ(payloadOf(header(0xB91A3726u, 0x01020304u, 2) + "hi"), frame);
  try {
    // 0xFFFFFFF4 plus the 12 header bytes is 0x100000000, one more than 32 bits can hold. The null
    // data pointer means the size must be refused before anything is copied.
    tls_tcp_make_frame(0, 0, nullptr, size_t{0xFFFFFFF4u});
    FAIL() << "no exception";
  } catch (const std::overflow_error &e) {
    EXPECT_STREQ("Payload size plus header size is too large to be handled", e.what());
  }
}

}  // namespace
