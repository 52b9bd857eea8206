// The environment's logger and the utility libraries' logger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "aud_log.h"
#include "dt_log.h"
#include "netns_check.h"

namespace {

// The form of ctime without weekday and year, such as "Jan  1 00:00:00". A day below ten is padded
// with a blank, not a zero.
const char *const timestamp_pattern = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";

struct Captured {
  std::string timestamp;
  aud_loglevel_t level;
  std::string message;
};

// Stores what the callback sink receives in the vector set as context. A null timestamp becomes
// "(null)", so a test can tell a missing one from an empty one.
void capture(aud_log_t *log, const char *timestamp, aud_loglevel_t level, const char *message, size_t len) {
  auto *out = static_cast<std::vector<Captured> *>(aud_log_get_callback_context(log));
  out->push_back({timestamp != nullptr ? timestamp : "(null)", level, std::string(message, len)});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = aud_log_new();
    ASSERT_NE(log_, nullptr);
    // Setting the callback does not open its sink: nothing arrives in captured_ until a test sets
    // a threshold.
    aud_log_set_callback(log_, &capture, &captured_);
  }
  void TearDown() override { aud_log_delete(log_); }

  aud_log_t *log_ = nullptr;
  std::vector<Captured> captured_;
};

TEST_F(LogTest, NewLoggerIsSilent) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The loop goes one past the last known level to cover values outside the range as well.
  for (aud_loglevel_t level = AUD_LOGLEVEL_CRITICAL; level <= AUD_LOGLEVEL_VERBOSE + 1; ++level) {
    aud_log(log_, level, "f: level %d", level);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(captured_.empty());
  // A null logger is accepted and the message is dropped.
  aud_log(nullptr, AUD_LOGLEVEL_ERROR, "ignored");
}

TEST_F(LogTest, StderrThresholdAndLineFormat) {
  ASSERT_EQ(aud_log_set_threshold(log_, AUD_LOG_SINK_STDERR, AUD_LOGLEVEL_WARNING), AUD_SUCCESS);
  // No other sink has a threshold here, so the overall one equals that of stderr.
  EXPECT_EQ(aud_log_get_threshold(log_, AUD_LOG_SINK_OVERALL), AUD_LOGLEVEL_WARNING);
  aud_log_set_timestamp_flags(log_, 0);
  testing::internal::CaptureStderr();
  aud_log(log_, AUD_LOGLEVEL_NOTICE, "f: not written");
  aud_log(log_, AUD_LOGLEVEL_WARNING, "f: warned %d", 7);
  aud_log(log_, AUD_LOGLEVEL_ERROR, "f: ends with newline\n");
  // A newline is added only where the text does not end in one, so both messages take exactly one
  // line. The notice is below the threshold and leaves no trace.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning f: warned 7\nError f: ends with newline\n");

  aud_log_set_timestamp_flags(log_, AUD_LOG_TIMESTAMP_DEFAULT);
  testing::internal::CaptureStderr();
  aud_log(log_, AUD_LOGLEVEL_CRITICAL, "f: stamped");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(line, std::regex(std::string(timestamp_pattern) + " Critical f: stamped\n")))
      << line;
}

TEST_F(LogTest, EachSinkHasItsOwnThresholdAndTimestampFlag) {
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  aud_log_set_file(log_, file);
  aud_log_set_threshold(log_, AUD_LOG_SINK_FILE, AUD_LOGLEVEL_DEBUG);
  aud_log_set_threshold(log_, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_ERROR);
  aud_log_set_timestamp_flags(log_, AUD_LOG_TIMESTAMP_FILE | AUD_LOG_TIMESTAMP_CALLBACK);

  // A given time is what the line carries.
  aud_utime_t when = {86400 * 365, 0};
  // 365 days after the epoch is the start of 1971 in UTC. The expected text comes from ctime_r in
  // local time, so the test does not depend on the machine's time zone.
  time_t secs = static_cast<time_t>(when.secs);
  char ctime_text[26];
  ctime_r(&secs, ctime_text);
  // ctime gives "Fri Jan  1 00:00:00 1971" for UTC. Skipping the four characters of the weekday
  // and taking 15 leaves "Jan  1 00:00:00".
  std::string expected_stamp(ctime_text + 4, 15);

  // aud_vlog_timestamp takes a va_list, so this wrapper turns ordinary arguments into one and adds
  // the fixed time.
  auto vlog_at = [&](aud_loglevel_t level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    aud_vlog_timestamp(log_, level, &when, fmt, args);
    va_end(args);
  };
  vlog_at(AUD_LOGLEVEL_DEBUG, "f: %s", "debug");
  vlog_at(AUD_LOGLEVEL_ERROR, "f: %s", "error");
  // Verbose lies beyond both thresholds, so neither sink may show it.
  vlog_at(AUD_LOGLEVEL_VERBOSE, "f: %s", "verbose");

  // A stream that was written must be repositioned before it is read. This also flushes what is
  // still buffered.
  std::rewind(file);
  char buf[256] = {};
  size_t got = std::fread(buf, 1, sizeof buf - 1, file);
  EXPECT_EQ(std::string(buf, got),
            expected_stamp + " Debug f: debug\n" + expected_stamp + " Error f: error\n");
  // The logger still holds this stream, so nothing may be logged from here on.
  std::fclose(file);

  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].timestamp, expected_stamp);
  EXPECT_EQ(captured_[0].level, AUD_LOGLEVEL_ERROR);
  // The callback gets the bare text. Level and timestamp come as separate arguments, not as a
  // prefix like in the file.
  EXPECT_EQ(captured_[0].message, "f: error");
}

TEST_F(LogTest, TextIsNeverReadAsAFormat) {
  aud_log_set_threshold(log_, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_VERBOSE);
  // Read as a format, %s and %n would reach for arguments that were never passed.
  aud_log_str(log_, AUD_LOGLEVEL_INFO, "f: 100% %s %n");
  aud_log(log_, AUD_LOGLEVEL_INFO, "%s", "");
  ASSERT_EQ(captured_.size(), 1u) << "an empty message writes nothing";
  EXPECT_EQ(captured_[0].message, "f: 100% %s %n");
  // A new logger's timestamp flags do not include the callback, so it is handed no timestamp.
  EXPECT_EQ(captured_[0].timestamp, "(null)");
}

TEST_F(LogTest, LongMessagesAreCutToTheBuffer) {
  aud_log_set_threshold(log_, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_VERBOSE);
  std::string big(AUD_LOG_BUFFER_SIZE + 100, 'x');
  aud_log(log_, AUD_LOGLEVEL_INFO, "%s", big.c_str());
  ASSERT_EQ(captured_.size(), 1u);
  // One byte of the buffer goes to the terminator.
  EXPECT_EQ(captured_[0].message.size(), AUD_LOG_BUFFER_SIZE - 1u);

  char host_buffer[8];
  aud_log_set_buffer(log_, host_buffer, sizeof host_buffer);
  aud_log(log_, AUD_LOGLEVEL_INFO, "f: %d", 123456789);
  // The caller's buffer replaces the built-in one and sets the new limit: 8 bytes hold "f: 1234"
  // and the terminator.
  EXPECT_EQ(captured_.back().message, "f: 1234");
}

TEST(LogLevelTest, Names) {
  struct {
    aud_loglevel_t level;
    const char *name;
  } cases[] = {{0, "None"},  {1, "Critical"}, {2, "Error"}, {3, "Warning"}, {4, "Notice"}, {5, "Info"},
               {6, "Debug"}, {7, "Verbose"},  {8, "Undef"}, {9, "Undef"},   {-1, "Undef"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(aud_loglevel_to_string(c.level), c.name) << c.level;
  }
}

// Two UDP receivers on loopback stand for the network sink's endpoints.
class NetworkLogTest : public LogTest {
 protected:
  void SetUp() override {
    // The base creates log_, which the settings at the end of this function need.
    LogTest::SetUp();
    ASSERT_TRUE(daved_test::in_private_netns());
    for (int i = 0; i < 2; ++i) {
      aud_sockaddr addr;
      // Port 0 lets the kernel pick a free port. The socket is then asked for the port it got, and
      // that becomes the endpoint's address.
      aud_sockaddr_init(&addr, AF_INET, "127.0.0.1", 0);
      ASSERT_EQ(aud_socket_bind_datagram(&receivers_[i], &addr), AUD_SUCCESS);
      aud_socket_get_name(receivers_[i], &addr);
      aud_sockaddr_init(&addresses_[i], AF_INET, "127.0.0.1", aud_sockaddr_port(&addr));
      // received() reads until nothing is left, and on a blocking socket that last read would
      // hang.
      aud_socket_set_blocking(receivers_[i], 0);
    }
    aud_log_set_threshold(log_, AUD_LOG_SINK_NETWORK, AUD_LOGLEVEL_NOTICE);
    aud_log_set_timestamp_flags(log_, 0);
  }
  void TearDown() override {
    aud_socket_close(&receivers_[0]);
    aud_socket_close(&receivers_[1]);
    LogTest::TearDown();
  }

  // Drains one receiver and returns one string per datagram, so the tests can check where a
  // message was split.
  std::vector<std::string> received(int i) {
    std::vector<std::string> out;
    char buf[4096];
    size_t len = sizeof buf;
    while (aud_socket_recv(receivers_[i], buf, &len) == AUD_SUCCESS) {
      out.emplace_back(buf, len);
      // The call replaces len with the size it received. Without the reset, the next datagram
      // would be limited to the length of the previous one.
      len = sizeof buf;
    }
    return out;
  }

  aud_socket_t receivers_[2] = {AUD_SOCKET_INVALID, AUD_SOCKET_INVALID};
  aud_sockaddr addresses_[2];
};

TEST_F(NetworkLogTest, LongMessagesFollowInDatagramsToBothEndpoints) {
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 0, &addresses_[0]), AUD_SUCCESS);
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 1, &addresses_[1]), AUD_SUCCESS);
  std::string message;
  // Counting numbers make nearly every stretch of the text different, so a part that is shifted,
  // repeated or lost shows up.
  for (int i = 0; message.size() < 3000; ++i) {
    message += std::to_string(i) + ",";
  }
  aud_log_str(log_, AUD_LOGLEVEL_WARNING, message.c_str());
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> got = received(i);
    ASSERT_EQ(got.size(), 3u);
    // The first datagram starts with a blank, the level letter and a blank. These 3 characters
    // leave room for AUD_LOG_DATAGRAM_MAX - 3 of the message. Later datagrams carry no prefix and
    // are filled completely.
    EXPECT_EQ(got[0], " W " + message.substr(0, AUD_LOG_DATAGRAM_MAX - 3));
    EXPECT_EQ(got[1], message.substr(AUD_LOG_DATAGRAM_MAX - 3, AUD_LOG_DATAGRAM_MAX));
    EXPECT_EQ(got[2], message.substr(2 * AUD_LOG_DATAGRAM_MAX - 3));
  }

  aud_log_set_timestamp_flags(log_, AUD_LOG_TIMESTAMP_NETWORK);
  aud_log_str(log_, AUD_LOGLEVEL_NOTICE, "f: short");
  std::vector<std::string> got = received(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(std::string(timestamp_pattern) + " N f: short"))) << got[0];
  aud_log_str(log_, AUD_LOGLEVEL_INFO, "f: above the threshold");
  // Receiver 1 has not been read since the short notice, so that one is still queued. An info
  // message that slipped through would make it two.
  EXPECT_TRUE(received(1).size() == 1u) << "only the notice before";
}

TEST_F(NetworkLogTest, SendFailureIsReportedWithoutCorruptingTheMessage) {
  // The test namespace routes nothing but loopback and multicast.
  aud_sockaddr refused;
  aud_sockaddr_init(&refused, AF_INET, "10.255.0.1", 9);
  // Setting the endpoint succeeds although the address cannot be reached. The failure appears only
  // when something is sent.
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 0, &refused), AUD_SUCCESS);
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 1, &addresses_[1]), AUD_SUCCESS);
  aud_log_set_threshold(log_, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_NOTICE);
  aud_socket_t failing = log_->endpoints[0].socket;

  // With the 3-character prefix the text is just over two datagrams, so it takes three and the
  // last holds only 3 characters. The 'X' lies near the start of the second, where a mix-up of
  // bytes at the boundary would show.
  std::string message(AUD_LOG_DATAGRAM_MAX * 2, 'm');
  message[AUD_LOG_DATAGRAM_MAX] = 'X';
  aud_log(log_, AUD_LOGLEVEL_ERROR, "%s", message.c_str());

  std::string report = "aud_log: network logging to 10.255.0.1:9 (len=16) (fd " + std::to_string(failing) +
                       ") failed: NETUNREACH (36)";
  // One report and the message itself: the failure is told once, not once for each of the three
  // datagrams. The report comes first because it is raised while the message is still on its way
  // through the sinks.
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].level, AUD_LOGLEVEL_NOTICE);
  EXPECT_EQ(captured_[0].message, report);
  EXPECT_EQ(captured_[1].message, message);

  // The other endpoint gets the report and every part of the message intact.
  std::vector<std::string> got = received(1);
  // The report and then the three parts of the message.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], " N " + report);
  EXPECT_EQ(got[1], " E " + message.substr(0, AUD_LOG_DATAGRAM_MAX - 3));
  EXPECT_EQ(got[2], message.substr(AUD_LOG_DATAGRAM_MAX - 3, AUD_LOG_DATAGRAM_MAX));
  EXPECT_EQ(got[3], message.substr(2 * AUD_LOG_DATAGRAM_MAX - 3));
  EXPECT_EQ(log_->endpoints[0].socket, failing) << "the endpoint stays for later messages";
}

TEST_F(NetworkLogTest, AHandleThatIsNoSocketDisablesTheEndpoint) {
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 0, &addresses_[0]), AUD_SUCCESS);
  ASSERT_EQ(aud_log_set_network_endpoint(log_, 1, &addresses_[1]), AUD_SUCCESS);
  aud_log_set_threshold(log_, AUD_LOG_SINK_CALLBACK, AUD_LOGLEVEL_NOTICE);
  // The endpoint's descriptor now names a file that belongs to someone else.
  int other = open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  // The logger's own socket is closed first, so putting another descriptor in its place does not
  // leak it.
  aud_socket_close(&log_->endpoints[0].socket);
  log_->endpoints[0].socket = other;

  aud_log_str(log_, AUD_LOGLEVEL_WARNING, "f: first");
  aud_log_str(log_, AUD_LOGLEVEL_WARNING, "f: second");
  // One error report and the two warnings. The second warning brings no further report because the
  // endpoint is already disabled.
  ASSERT_EQ(captured_.size(), 3u);
  EXPECT_EQ(captured_[0].level, AUD_LOGLEVEL_ERROR);
  EXPECT_EQ(captured_[0].message, "aud_log: bad network logging socket " + std::to_string(other) +
                                      " - network logging disabled: NOTSOCK (44)");
  EXPECT_EQ(log_->endpoints[0].socket, AUD_SOCKET_INVALID);
  // Family 0 marks the endpoint as unset.
  EXPECT_EQ(log_->endpoints[0].destination.any.family, 0);
  // F_GETFD fails on a closed descriptor, so success shows that the logger left this one open.
  EXPECT_GE(fcntl(other, F_GETFD), 0) << "a descriptor that is not ours stays open";
  close(other);
  // The working endpoint receives the report as well as both warnings.
  EXPECT_EQ(received(1).size(), 3u);
}

TEST(DtLogTest, WritesWarningAndWorseToStderr) {
  testing::internal::CaptureStderr();
  dt_log(DT_LOG_NOTICE, "f: not written %d", 1);
  dt_log(DT_LOG_ERROR, "f: failed %d", 2);
  dt_log_str(DT_LOG_WARNING, "f: 100% %s %n\n");
  // A level outside the known range is still written, under a label of its own.
  dt_log(9, "f: odd level");
  // An empty text writes nothing, whatever its level.
  dt_log_str(DT_LOG_FATAL, "");
  std::string out = testing::internal::GetCapturedStderr();
  std::string ts = timestamp_pattern;
  // The pattern has to match the whole output, so a stray line from the notice or the empty
  // message would fail the test.
  EXPECT_TRUE(
      std::regex_match(out, std::regex(ts + " Error: f: failed 2\n" + ts + " Warning: f: 100% %s %n\n" + ts +
                                       " Undefined error: f: odd level\n")))
      << out;
}

}  // namespace
