// The connection's ConMon manager link against the manager stand-in: the
// event log lines and the interface lists, changing the interfaces; and the
// vendor senders' refusals and waits.
#include "DavedControl.h"
#include "log_lines.h"
#include "dapi.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "aud_event_timer.h"
#include "aud_time.h"
#include "netns_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using hostsim::FakeConmonManager;
using hostsim::FakeConmonServer;
using Interface = FakeConmonManager::Interface;

// Name and MAC address of one slot; the log shows this one as eth0(02:4B:00:00:00:01).
const Interface kEth0 = {U"eth0", {0x02, 0x4b, 0x00, 0x00, 0x00, 0x01}};
const Interface kUnconfigured = {U"", {}};
const Interface kEth2 = {U"eth2", {0x02, 0x4b, 0x00, 0x00, 0x00, 0x03}};

// Wires a real API object and manager client into control_ by hand, in place of the connection's
// own start-up. The test's thread steps the runtime itself, through runUntil or inside a call that
// waits, so callbacks run on this thread and the client sees an event only during such a step.
class ManagerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is opened: outside a private network namespace the test stops here
    // with no API object made.
    ASSERT_TRUE(daved_test::in_private_netns());
    // This thread runs the event loop's work in these tests, so it carries the loop thread's mark
    // until TearDown takes it away.
    g_isDavedEventLoopThread = true;
    ASSERT_EQ(dapi_new(&api_), AUD_SUCCESS);
    NetworkInfo &info = control_.networkInfo;
    info.dapi = api_;
    // The environment and the runtime are taken from the API object, so they are not released
    // separately in TearDown.
    info.env = dapi_get_env(api_);
    info.runtime = dapi_get_runtime(api_);
    info.vendorClient.runtime = info.runtime;
  }
  void TearDown() override {
    // The connection owns what the test handed it and releases it in order.
    control_.networkInfo.cmmClient = cmm_;
    control_.disconnect();
    // The API object is gone after the disconnect, so api_ and cmm_ must not be used past this
    // point.
    EXPECT_EQ(control_.networkInfo.dapi, nullptr);
    if (manager_) {
      EXPECT_TRUE(manager_->violations().empty()) << testing::PrintToString(manager_->violations());
    }
    g_isDavedEventLoopThread = false;
  }

  // The stand-in with eth0, an unconfigured slot and eth2; the client connected
  // with the options and state known.
  void connect(uint16_t maxNetworks, unsigned configured = 1) {
    FakeConmonManager::Settings s;
    // Port 0 lets the system pick a free port; the client is told the real one below, before it
    // connects.
    s.port = 0;
    s.interfaces = {kEth0, kUnconfigured, kEth2};
    // The number of listed interfaces in the starting configuration: 1 gives eth0 alone, 0 gives
    // none, and the pair then reads None and None.
    s.configured = configured;
    s.max_networks = maxNetworks;
    s.change_delay = std::chrono::milliseconds(20);
    manager_ = std::make_unique<FakeConmonManager>(s);
    cmm_ = cmm_client_new_dapi(api_);
    ASSERT_NE(cmm_, nullptr);
    // Handed over before the first step, because cmmClientRun works on networkInfo and not on
    // cmm_.
    control_.networkInfo.cmmClient = cmm_;
    ASSERT_EQ(cmm_client_set_server_port(cmm_, manager_->port()), AUD_SUCCESS);
    ASSERT_EQ(cmm_client_init(cmm_, "kestov_audio_contoller"), AUD_SUCCESS);
    // The context and the callback go in before connecting; otherwise the CONNECTING line would be
    // missing from the log.
    cmm_client_set_context(cmm_, &control_.networkInfo);
    cmm_client_set_event_cb(cmm_, DavedControl::cmmClientEventCallback);
    ASSERT_EQ(cmm_client_connect(cmm_), AUD_SUCCESS);
    // Being connected is not enough: the interface lists are built from the options and the state,
    // so both must have arrived before a test goes on.
    ASSERT_TRUE(runUntil([&] {
      return cmm_client_get_system_options(cmm_) != nullptr && cmm_client_get_system_state(cmm_) != nullptr;
    }));
  }
  // Makes at most 200 steps and asks the condition before each one, so a condition that already
  // holds costs no step. The last call to done() counts what the final step brought. The limit is
  // in steps, not in time.
  bool runUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      DavedControl::cmmClientRun(&control_.networkInfo);
    }
    return done();
  }
  std::vector<std::string> lines() { return control_test::logLines(control_); }
  // The text must be the whole line from its ": " on, with the same inner spaces; the time stamp
  // is already cut off.
  bool logged(const std::string &text) { return indexOf(text) >= 0; }
  int indexOf(const std::string &text) { return control_test::logIndexOf(control_, text); }

  DavedControl control_;
  // Plain pointers to objects that control_ releases in disconnect, so nothing here deletes them.
  // conmon_ stays null unless a derived fixture makes that client.
  dapi *api_ = nullptr;
  cmm_client *cmm_ = nullptr;
  conmon_client *conmon_ = nullptr;
  std::unique_ptr<FakeConmonManager> manager_;
};

TEST_F(ManagerLinkTest, ConnectingLogsTheManagerAndFillsTheInterfaceLists) {
  // "None" is there before any manager has answered, and later stays as the last entry behind the
  // real names.
  EXPECT_EQ(control_.interfaceNames, juce::StringArray("None"));
  connect(2);
  EXPECT_TRUE(logged(": Client connection state is now CONNECTING"));
  EXPECT_TRUE(logged(": Client connection state is now CONNECTED"));
  EXPECT_TRUE(logged(":   Max Daved Networks: 2"));
  // Options: the unconfigured slot is a NONE line and no name.
  const int options = indexOf(":  Options have changed, now:");
  ASSERT_GE(options, 0);
  const std::vector<std::string> all = lines();
  // The head line and the four lines after it are read by index, so five lines must exist from
  // options on.
  ASSERT_GE(all.size(), static_cast<size_t>(options + 5));
  EXPECT_EQ(all[options + 1], ":   Interfaces:");
  EXPECT_EQ(all[options + 2], ":    eth0(02:4B:00:00:00:01)");
  EXPECT_EQ(all[options + 3], ":    NONE");
  EXPECT_EQ(all[options + 4], ":    eth2(02:4B:00:00:00:03)");
  juce::StringArray expected;
  expected.add("eth0");
  expected.add("eth2");
  expected.add("None");
  EXPECT_EQ(control_.interfaceNames, expected);
  EXPECT_TRUE(logged(":   Daved device name: daved-host"));
  EXPECT_TRUE(logged(":   Current config:"));
  const int processes = indexOf(":   Processes:");
  ASSERT_GE(processes, 0);
  ASSERT_GT(all.size(), static_cast<size_t>(processes + 1));
  // Only the start of the line is compared, as more text follows the name. rfind with position 0
  // matches nowhere but at the beginning.
  EXPECT_EQ(all[processes + 1].rfind(":    kestov_audio_contoller ", 0), 0u) << all[processes + 1];
  // One interface in the current configuration: the secondary keeps its value.
  EXPECT_EQ(control_.connectedInterfaces.primary, "eth0");
  EXPECT_EQ(control_.connectedInterfaces.secondary, "None");
}

TEST_F(ManagerLinkTest, FlagsAreHandledInTheirOrderAndResultsWorded) {
  connect(2);
  control_.logLines.clear();
  // 0x19 has three bits set, so this single event has to produce three blocks of lines after its
  // head line.
  const cmm_client_event_info_t both{0x19, AUD_SUCCESS};
  DavedControl::cmmClientEventCallback(cmm_, &both);
  const int head = indexOf(": Got an event, flags=0x00000019");
  const int options = indexOf(":  Options have changed, now:");
  const int state = indexOf(": State has changed, now:");
  const int done = indexOf(": Request completed");
  EXPECT_EQ(head, 0);
  // A missing line has index -1 and breaks this chain, because the head is known to be at 0. The
  // comparisons thus prove presence as well as order.
  EXPECT_LT(head, options);
  EXPECT_LT(options, state);
  EXPECT_LT(state, done);

  control_.logLines.clear();
  const cmm_client_event_info_t failed{0x01, AUD_ERR_TIMEDOUT};
  DavedControl::cmmClientEventCallback(cmm_, &failed);
  aud_errbuf_t text;
  // The library supplies the expected words, so only the prefix is fixed here.
  EXPECT_TRUE(logged(":  Request failed: +" + std::string(aud_error_message(AUD_ERR_TIMEDOUT, text))));
}

// The event's connection line names the client's three states; any other
// value (a state this client never reports, such as 3) reads "?".
TEST(ManagerConnectionStateName, KnownStatesByNameOthersAsQuestionMark) {
  const std::pair<int, const char *> cases[] = {
      {0, "INITIALISED"}, {1, "CONNECTING"}, {2, "CONNECTED"}, {3, "?"}, {-1, "?"}, {255, "?"},
  };
  for (const auto &[state, text] : cases) {
    EXPECT_EQ(DavedControl::cmmClientConnectionStateName(state), juce::String(text)) << state;
  }
}

// One request and its outcome: the two names asked for, the manager's network limit, and what must
// be found afterwards.
struct Change {
  const char *primary;
  const char *secondary;
  uint16_t maxNetworks;
  std::vector<Interface> applied;  // the stand-in's configuration afterwards
  const char *line;                // a line the change logs
  // The value networkChanged must have after the call. In the rows with false the manager keeps
  // eth0, its starting configuration.
  bool sent;
};

TEST_F(ManagerLinkTest, InterfaceChanges) {
  // The order of the names is kept: eth2/eth0 is applied as eth2 first. The same interface twice
  // is accepted with two networks and refused with one, where a secondary is not possible, while
  // None/None passes on both. Names are case-sensitive, so "none" is an unknown interface. One
  // unknown name refuses the whole pair, as eth0/eth9 shows.
  const std::vector<Change> cases = {
      {"eth2", "eth0", 2, {kEth2, kEth0}, ": Action complete, configuration has been applied!", true},
      {"eth0", "eth0", 2, {kEth0, kEth0}, ": Action complete, configuration has been applied!", true},
      {"eth2", "", 2, {kEth2}, ": Action complete, configuration has been applied!", true},
      {"None", "None", 2, {}, ": Action complete, configuration has been applied!", true},
      {"None", "None", 1, {}, ": Action complete, configuration has been applied!", true},
      {"eth0",
       "eth0",
       1,
       {kEth0},
       ": Error: cannot configure secondary interface a non-redundant system!",
       false},
      {"none", "None", 2, {kEth0}, ": Unknown interface none!", false},
      {"eth0", "eth9", 2, {kEth0}, ": Unknown interface eth9!", false},
  };
  for (const Change &c : cases) {
    SCOPED_TRACE(std::string(c.primary) + "/" + c.secondary + " on " + std::to_string(c.maxNetworks));
    // Each row gets a new client and manager inside the one test. The old link is taken down while
    // its manager still exists, and the pointers are cleared because disconnect has released what
    // they pointed to. control_ itself lives on, so its log and flag are reset by hand.
    TearDown();
    cmm_ = nullptr;
    api_ = nullptr;
    manager_.reset();
    control_.logLines.clear();
    control_.networkChanged = false;
    SetUp();
    connect(c.maxNetworks);
    // The events of connecting can raise the flag as well; lowered here, it speaks for the change
    // alone.
    control_.networkChanged = false;
    KestovAudioConnectedInterfaces pair;
    pair.primary = c.primary;
    pair.secondary = c.secondary;
    // The call does its own waiting and has logged the outcome when it returns, so the checks
    // follow without runUntil.
    control_.setNetworkInterfaces(pair);
    // Logged for the refused pairs too, so this line alone does not mean that a request went out.
    EXPECT_TRUE(logged(std::string(": Switching to interfaces ") + c.primary + ", " + c.secondary + "..."));
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(control_.networkChanged.load(), c.sent);
    EXPECT_EQ(manager_->current_config(), c.applied);
  }
}

TEST_F(ManagerLinkTest, TheManagerAppliesTheNewPairToTheLists) {
  connect(2);
  KestovAudioConnectedInterfaces pair;
  pair.primary = "eth2";
  pair.secondary = "eth0";
  control_.setNetworkInterfaces(pair);
  // The pair changes with the manager's state event, which may come after the call has returned,
  // so the runtime is stepped until it shows.
  ASSERT_TRUE(runUntil([&] { return control_.connectedInterfaces.secondary == "eth0"; }));
  EXPECT_EQ(control_.connectedInterfaces.primary, "eth2");
}

TEST_F(ManagerLinkTest, ARefusedConfigurationIsLoggedAndTheConfigurationStays) {
  connect(2);
  // From here on the manager answers a configuration request with this error.
  manager_->set_config_error(256);
  KestovAudioConnectedInterfaces pair;
  pair.primary = "eth2";
  control_.setNetworkInterfaces(pair);
  bool failed = false;
  // The error's own text follows the plus sign, so only the start of each line is compared.
  for (const std::string &line : lines()) {
    failed = failed || line.rfind(":  Request failed: +", 0) == 0;
  }
  EXPECT_TRUE(failed);
  // A refusal also ends the action: the wait finishes with nothing pending, and the manager still
  // has eth0 alone.
  EXPECT_TRUE(logged(": Action complete, no pending changes"));
  EXPECT_EQ(manager_->current_config(), std::vector<Interface>{kEth0});
}

TEST_F(ManagerLinkTest, ShutdownEndsTheWaitForAnUnansweredRequest) {
  connect(2);
  control_.networkChanged = false;
  manager_->set_silence(FakeConmonManager::Silence::All);
  // Set before the call, because the call blocks this thread. The silent manager gives no answer,
  // so this flag is what ends the wait.
  control_.abortRequested = true;
  KestovAudioConnectedInterfaces pair;
  pair.primary = "eth2";
  control_.setNetworkInterfaces(pair);
  // A wait cut short is not taken for a finished change: neither the flag nor the completion line
  // may appear.
  EXPECT_FALSE(control_.networkChanged.load());
  EXPECT_FALSE(logged(": Action complete, no pending changes"));
}

// The network status as the window's timer shows it: the ready connection's
// ConMon client against the server stand-in (its networks), the manager link
// against the manager stand-in (the interface pair), each driven through its
// states in turn.
class NetworkStatusTest : public ManagerLinkTest {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    // 2 is the ready state; the send tests further down show requests being refused at 1.
    control_.state = 2;
  }
  void TearDown() override {
    // The second client was made on the same API object, so it has to go before the base TearDown
    // releases that object.
    if (other_ != nullptr) {
      cmm_client_terminate(other_);
      cmm_client_delete(other_);
    }
    if (server_) {
      EXPECT_TRUE(server_->violations().empty()) << testing::PrintToString(server_->violations());
    }
    ManagerLinkTest::TearDown();
  }
  void connectConmon() {
    FakeConmonServer::Settings s;
    s.networks = {up(true)};
    server_ = std::make_unique<FakeConmonServer>(s);
    conmon_client_config *config = conmon_client_config_new("kestov_audio_contoller");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(conmon_client_new_dapi(api_, config, &conmon_), AUD_SUCCESS);
    // The configuration is needed only to create the client and is deleted at once.
    conmon_client_config_delete(config);
    vendor_client &vendor = control_.networkInfo.vendorClient;
    vendor.conmonClient = conmon_;
    // The callbacks receive the vendor client as their context, and owner leads from there back to
    // control_.
    vendor.owner = &control_;
    conmon_client_set_context(conmon_, &vendor);
    // Both callbacks are set before connecting, so the server's first networks answer is not
    // missed.
    conmon_client_set_connection_state_changed_callback(conmon_,
                                                        DavedControl::conmonHandleConnectionStateChanged);
    conmon_client_set_networks_changed_callback(conmon_, DavedControl::conmonHandleNetworksChangedCallback);
    ASSERT_EQ(conmon_client_auto_connect(conmon_), AUD_SUCCESS);
    // Stepping the manager link also drives this client, because both were made on the same API
    // object.
    ASSERT_TRUE(runUntil([&] { return conmon_client_state(conmon_) == CONMON_CLIENT_CONNECTED; }));
  }
  // One network on the loopback address, which inet_addr gives in network byte order. With false
  // the network is listed but down.
  static FakeConmonServer::Network up(bool isUp) { return {1, isUp, inet_addr("127.0.0.1")}; }
  // Another program gives the manager this configuration (our client
  // learns it from the manager's state event only).
  void configureElsewhere(const std::vector<Interface> &interfaces) {
    // The other client is made on first use and kept for later calls. It has no event callback
    // here, so its own events add nothing to the log under test.
    if (other_ == nullptr) {
      other_ = cmm_client_new_dapi(api_);
      ASSERT_NE(other_, nullptr);
      ASSERT_EQ(cmm_client_set_server_port(other_, manager_->port()), AUD_SUCCESS);
      ASSERT_EQ(cmm_client_init(other_, "other_program"), AUD_SUCCESS);
      ASSERT_EQ(cmm_client_connect(other_), AUD_SUCCESS);
      ASSERT_TRUE(runUntil([&] {
        return cmm_client_get_system_options(other_) != nullptr &&
               cmm_client_get_system_state(other_) != nullptr;
      }));
    }
    cmm_config *config = cmm_client_get_temp_config(other_);
    ASSERT_NE(config, nullptr);
    // The same working configuration comes back on later calls, so it is emptied first; otherwise
    // the interfaces of the last call could stay in it.
    cmm_config_reset(config);
    for (const Interface &itf : interfaces) {
      // The interface is looked up by MAC address in the manager's options, which is why those had
      // to arrive first.
      ASSERT_EQ(cmm_config_add_interface(config, cmm_client_get_system_options(other_), itf.mac.data()),
                AUD_SUCCESS);
    }
    cmm_system_config request{};
    request.flags = 1;
    request.config = config;
    ASSERT_EQ(cmm_client_set_system_config(other_, &request), AUD_SUCCESS);
  }
  KestovAudioConnectedInterfaces pair() {
    // The pair is copied under the lock, so the caller can compare its strings without holding it.
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    return control_.connectedInterfaces;
  }
  // One tick of the window's timer: the flag taken, then the network state
  // and the pair read; nothing when the flag was down.
  std::optional<bool> tick() {
    // Reads and lowers the flag in one step, so a change that arrives during the tick raises it
    // again for the next one. An empty result means nothing to show, which is not the same as
    // false, a bad status.
    if (!control_.networkChanged.exchange(false)) {
      return std::nullopt;
    }
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    // Two equal names make the pair unusable: None/None and eth0/eth0 are bad, eth0/eth2 and
    // eth0/None are good.
    return control_.networkOk.load() &&
           control_.connectedInterfaces.primary != control_.connectedInterfaces.secondary;
  }

  std::unique_ptr<FakeConmonServer> server_;
  cmm_client *other_ = nullptr;
};

// The server's networks answer comes while the manager's pair is not yet
// usable; the pair comes later, in the manager's state event alone. The
// status must then be shown good, however long nothing else happens.
TEST_F(NetworkStatusTest, TheStatusFollowsTheNetworksAndThePairWhicheverComesLast) {
  connect(2, 0);
  ASSERT_EQ(pair().primary, "None");
  ASSERT_EQ(pair().secondary, "None");
  connectConmon();
  ASSERT_TRUE(control_.networkOk.load());
  // The flag was up, so there is a result, but it is bad: the networks are fine while the pair is
  // still None/None.
  EXPECT_EQ(tick(), std::optional<bool>(false));

  configureElsewhere({kEth0, kEth2});
  ASSERT_TRUE(runUntil([&] { return pair().secondary == "eth2"; }));
  // The tick above took the flag, so this result needs the manager's state event to have raised it
  // again.
  EXPECT_EQ(tick(), std::optional<bool>(true));
  EXPECT_TRUE(control_.networkOk.load());

  // The other way: lost networks and an unusable pair still show red.
  server_->set_networks({up(false)});
  ASSERT_TRUE(runUntil([&] { return !control_.networkOk.load(); }));
  EXPECT_EQ(tick(), std::optional<bool>(false));
  server_->set_networks({up(true)});
  ASSERT_TRUE(runUntil([&] { return control_.networkOk.load(); }));
  EXPECT_EQ(tick(), std::optional<bool>(true));
  // Both names are now eth0; the networks stay up, so the pair alone turns the status bad.
  configureElsewhere({kEth0, kEth0});
  ASSERT_TRUE(runUntil([&] { return pair().secondary == "eth0"; }));
  EXPECT_EQ(tick(), std::optional<bool>(false));
}

// The manager link down while the server's networks go and come back: once
// the link works again the status is read anew and shown.
TEST_F(NetworkStatusTest, TheStatusIsShownAgainWhenTheManagerLinkWorksAgain) {
  // With one network the pair is eth0 and None. The names differ, so the status can be good
  // without a secondary.
  connect(1);
  connectConmon();
  EXPECT_EQ(tick(), std::optional<bool>(true));

  // The call only starts the disconnect; the state changes during later steps, hence the wait.
  ASSERT_EQ(cmm_client_disconnect(cmm_), AUD_SUCCESS);
  ASSERT_TRUE(runUntil(
      [&] { return cmm_client_get_connection_state(cmm_) == CMM_CLIENT_CONNECTION_STATE_DISCONNECTED; }));
  server_->set_networks({up(false)});
  ASSERT_TRUE(runUntil([&] { return !control_.networkOk.load(); }));
  server_->set_networks({up(true)});
  ASSERT_TRUE(runUntil([&] { return control_.networkOk.load(); }));
  // Also takes the flag that the networks raised, so the tick after the reconnect can succeed only
  // if the link's return raises it anew.
  EXPECT_EQ(tick(), std::optional<bool>(true));

  ASSERT_EQ(cmm_client_connect(cmm_), AUD_SUCCESS);
  ASSERT_TRUE(runUntil(
      [&] { return cmm_client_get_connection_state(cmm_) == CMM_CLIENT_CONNECTION_STATE_CONNECTED; }));
  EXPECT_EQ(tick(), std::optional<bool>(true));
  EXPECT_TRUE(logged(": Client connection state is now CONNECTED"));
}

// A ready connection with a ConMon client and no server: every send fails,
// the request is still recorded and waited for.
class BlockingSendTest : public ManagerLinkTest {
 protected:
  void SetUp() override {
    ManagerLinkTest::SetUp();
    // This client is created but never told to connect, so there is no server behind it.
    conmon_client_config *config = conmon_client_config_new("kestov_audio_contoller");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(conmon_client_new_dapi(api_, config, &conmon_), AUD_SUCCESS);
    conmon_client_config_delete(config);
    conmon_client_set_context(conmon_, &control_.networkInfo.vendorClient);
    control_.networkInfo.vendorClient.conmonClient = conmon_;
    control_.state = 2;
    // The first four bytes form two 16-bit words with the high byte first, here 0x0007 and 0x0001.
    // They are recorded as the head that belongs to the expected reply.
    body_.data[1] = 0x07;
    body_.data[3] = 0x01;
  }
  void TearDown() override {
    // The timer hangs on the loop of the API object and points to control_, so it is removed
    // before the base TearDown releases that object. The clock offset is cleared so that the next
    // test starts from real time.
    if (timer_ != nullptr) {
      aud_timer_event_remove(timer_);
    }
    aud_utime_test_set_timing_offset(nullptr);
    ManagerLinkTest::TearDown();
  }
  // Calls fn every 10000 microseconds, but only while the runtime is being stepped, which here
  // means inside a blocking send. The functions passed in capture nothing and get control_ through
  // the timer's user pointer.
  void every10ms(aud_timer_event_fn fn) {
    const aud_utime_t interval = {0, 10000};
    ASSERT_EQ(aud_event_loop_timer_add_recurring(control_.networkInfo.env->loop, fn, nullptr, &interval,
                                                 &control_, &timer_),
              AUD_SUCCESS);
  }
  conmon_message_body_t body_{};
  conmon_vendor_id_t vendor_ = kKestovVendorId;
  aud_timer_event *timer_ = nullptr;
};

TEST_F(BlockingSendTest, AReplyInsideTheWaitEndsItAtOnce) {
  // Stands in for the decoder, which runs inside the wait's runtime steps.
  every10ms([](aud_event_cause_t, aud_timer_event *t) {
    // Has to happen during the wait: each request clears this flag at its start, so a value set
    // before the call would be lost.
    static_cast<DavedControl *>(aud_timer_event_user(t))->networkInfo.vendorClient.replyReceived = 1;
  });
  EXPECT_EQ(control_.sendConMonMessageBlocking("sim-sferon-1", &body_, &vendor_), AUD_SUCCESS);
  EXPECT_TRUE(logged(": Vendor specific conmon control message successful"));
  EXPECT_FALSE(logged(": Vendor specific conmon control message timed out"));
}

TEST_F(BlockingSendTest, SilenceEndsAfterFiveSecondsOfTheClock) {
  // One second of the monotonic clock every 10 ms of real time.
  every10ms([](aud_event_cause_t, aud_timer_event *) {
    const aud_utime_t second = {1, 0};
    // Five seconds of waiting thus cost about 50 ms of real time.
    aud_utime_test_advance_timing(&second);
  });
  aud_utime_t before;
  aud_utime_get_for_timing(&before);
  EXPECT_EQ(control_.sendConMonMessageBlocking("sim-sferon-1", &body_, &vendor_), AUD_ERR_TIMEDOUT);
  aud_utime_t after;
  aud_utime_get_for_timing(&after);
  aud_utime_sub(&after, &before);
  // Only whole seconds are compared, and the clock jumps by one at a time, so up to 7 is allowed.
  EXPECT_GE(after.secs, 5);
  EXPECT_LE(after.secs, 7);
  EXPECT_TRUE(logged(": Vendor specific conmon control message timed out"));
  EXPECT_EQ(control_.networkInfo.vendorClient.replyReceived, 0);
  // A reply after the wait stays set until the next request clears it.
  control_.networkInfo.vendorClient.replyReceived = 1;
  // The send itself fails without a server, so the check is only that the request was not turned
  // away as not ready.
  EXPECT_NE(control_.sendConMonMessageNonBlocking("sim-sferon-1", &body_, &vendor_), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(control_.networkInfo.vendorClient.replyReceived, 0);
}

TEST_F(BlockingSendTest, SendsRefuseAtOnceWithoutAConnectionOrATarget) {
  vendor_client &client = control_.networkInfo.vendorClient;
  // Not ready.
  control_.state = 1;
  EXPECT_EQ(control_.sendConMonMessageBlocking("sim-sferon-1", &body_, &vendor_), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(control_.sendConMonMessageNonBlocking("sim-sferon-1", &body_, &vendor_), AUD_ERR_INVALIDSTATE);
  EXPECT_EQ(control_.sendVendorSpecificControlMsgOverConmon(&body_, &client, &vendor_), AUD_ERR_INVALIDSTATE);
  // Ready, but the ConMon client is gone.
  control_.state = 2;
  client.conmonClient = nullptr;
  EXPECT_EQ(control_.sendConMonMessageBlocking("sim-sferon-1", &body_, &vendor_), AUD_ERR_INVALIDSTATE);
  // Put back so that the empty name is the only reason left for the next refusal.
  client.conmonClient = conmon_;
  // An empty name would address the host's own device.
  control_.logLines.clear();
  EXPECT_EQ(control_.sendConMonMessageBlocking("", &body_, &vendor_), AUD_ERR_INVALIDPARAMETER);
  // One line for the refusal and none about a timeout: the call returned before it began to wait.
  EXPECT_EQ(control_.logLines.size(), 1);
  EXPECT_FALSE(logged(": Vendor specific conmon control message timed out"));
}

TEST_F(BlockingSendTest, TheRequestIsRecordedAndShutdownEndsTheWait) {
  body_.data[1] = 0x08;
  vendor_client &client = control_.networkInfo.vendorClient;
  // Left over from an earlier reply; if the request did not clear it, the wait would end at once
  // as a success.
  client.replyReceived = 1;
  control_.abortRequested = true;
  const std::string longName(40, 'x');
  // A wait ended by shutdown gives the same result as one that ran out of time.
  EXPECT_EQ(control_.sendConMonMessageBlocking(longName, &body_, &vendor_), AUD_ERR_TIMEDOUT);
  EXPECT_EQ(client.replyReceived, 0);
  EXPECT_EQ(client.expectedReplyHead[0], 0x0008);
  EXPECT_EQ(client.expectedReplyHead[1], 0x0001);
  // A name is cut to 31 characters, and the reply is expected from the cut name, not from the 40
  // characters passed in.
  EXPECT_EQ(std::string(client.targetName), std::string(31, 'x'));
  EXPECT_EQ(client.expectedReplyDevice, client.targetName);
  EXPECT_TRUE(logged(": Vendor specific conmon control message timed out"));
}

TEST_F(BlockingSendTest, ARecordNamedLongerThanADavedNameIsAnsweredUnderTheNameAsSent) {
  const std::string longName(40, 'x');
  KestovAudioDevice record;
  record.name = longName;
  // The map key keeps all 40 characters, so an answer from the short name has to be matched back
  // to this record.
  control_.devices.emplace(longName, record);
  control_.refreshRequested = false;
  // The device's answer to the description request comes from the first 31 bytes of the name.
  every10ms([](aud_event_cause_t, aud_timer_event *t) {
    // An answer of full body size whose two head words are 7 and 2; the request in body_ has 7 and
    // 1.
    std::vector<std::uint8_t> answer(kVendorBodySize, 0);
    answer[1] = 7;
    answer[3] = 2;
    static_cast<DavedControl *>(aud_timer_event_user(t))
        ->applyDeviceMessage(std::string(31, 'x'), &kKestovVendorId, answer.data(), answer.size());
  });
  // Success shows that the answer under the short name ended the wait; the next check shows that
  // it also reached the record stored under the long one.
  EXPECT_EQ(control_.sendConMonMessageBlocking(longName, &body_, &vendor_), AUD_SUCCESS);
  EXPECT_TRUE(control_.devices.at(longName).responding);
  EXPECT_FALSE(control_.refreshRequested.load());
  EXPECT_FALSE(logged("isn't in the list"));
}

}  // namespace
