// The connection's start-up and teardown against the manager and ConMon
// server stand-ins on their fixed ports, in the test's private namespace.
#include "DavedControl.h"
#include "log_lines.h"
#include "aud_time.h"
#include "conmon_ipc.h"
#include "fake_conmon_manager.h"
#include "fake_conmon_server.h"
#include "netns_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hostsim::FakeConmonManager;
using hostsim::FakeConmonServer;
using namespace std::chrono_literals;

// The last address byte tells the two interfaces apart. A list may also hold kEth0 twice, which
// makes a pair with equal names.
const FakeConmonManager::Interface kEth0 = {U"eth0", {0x02, 0x4b, 0x00, 0x00, 0x00, 0x01}};
const FakeConmonManager::Interface kEth2 = {U"eth2", {0x02, 0x4b, 0x00, 0x00, 0x00, 0x03}};

// Runs beside the start-up on the test thread: a bound on the real time it
// may take (abort), and what else must happen meanwhile.
class Beside {
 public:
  // The thread starts at once and runs work first, if there is any. The bound counts from the end
  // of work, not from construction, so with 0ms the abort follows as soon as work returns. The
  // destructor waits for work, which therefore has to watch the flag it is given or end by itself.
  Beside(DavedControl &control, std::chrono::milliseconds bound,
         std::function<void(const std::atomic<bool> &)> work = {})
      : thread_([&control, bound, work, this] {
          if (work) {
            work(done_);
          }
          const auto end = std::chrono::steady_clock::now() + bound;
          while (!done_.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
          }
          // Lets initialize() return from a start-up that hangs. The tests read abortRequested
          // afterwards to learn that the bound was hit, and then print the log.
          if (!done_.load()) {
            control.abortRequested.store(true);
          }
        }) {}
  // Setting the flag first lets the thread leave its loop without an abort. After the join it no
  // longer touches the control or the test's locals. Tests keep the object in a block around
  // initialize(), so this runs as soon as start-up returns.
  ~Beside() {
    done_.store(true);
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are built in this order, and the thread reads the
  // flag from its first moment.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Moves the clock of the audio stack only. Time-outs measured on it pass without waiting, while
// the bound in Beside goes on counting real time.
void advanceClock(int seconds) {
  const aud_utime_t delta = {seconds, 0};
  aud_utime_test_advance_timing(&delta);
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daved_test::in_private_netns());
    // The tests call initialize(), refresh() and disconnect() from this thread. The mark therefore
    // stays set until TearDown has made its own disconnect.
    g_isDavedEventLoopThread = true;
  }
  void TearDown() override {
    control_.disconnect();
    if (server_) {
      EXPECT_TRUE(server_->violations().empty()) << testing::PrintToString(server_->violations());
    }
    if (manager_) {
      EXPECT_TRUE(manager_->violations().empty()) << testing::PrintToString(manager_->violations());
    }
    g_isDavedEventLoopThread = false;
  }

  void startManager(std::vector<FakeConmonManager::Interface> interfaces, unsigned configured,
                    uint16_t maxNetworks = 1) {
    FakeConmonManager::Settings s;
    s.interfaces = std::move(interfaces);
    s.configured = configured;
    s.max_networks = maxNetworks;
    s.change_delay = 20ms;
    manager_ = std::make_unique<FakeConmonManager>(s);
  }
  void startServer() {
    FakeConmonServer::Settings s;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server_ = std::make_unique<FakeConmonServer>(s);
  }

  std::vector<std::string> lines() { return control_test::logLines(control_); }
  // Gives the line's position, negative when it is absent, so tests can check order as well as
  // presence.
  int indexOf(const std::string &text) { return control_test::logIndexOf(control_, text); }
  bool logged(const std::string &text) { return indexOf(text) >= 0; }
  std::string joined() { return control_test::joinedLog(control_); }
  // Freeing is not enough: the pointers must be null as well, or a second disconnect could not
  // tell that the handles are gone.
  void expectReleased() {
    const NetworkInfo &info = control_.networkInfo;
    EXPECT_EQ(info.dapi, nullptr);
    EXPECT_EQ(info.runtime, nullptr);
    EXPECT_EQ(info.cmmClient, nullptr);
    EXPECT_EQ(info.browse, nullptr);
    EXPECT_EQ(info.routingDevices, nullptr);
    EXPECT_EQ(info.vendorClient.conmonClient, nullptr);
    EXPECT_EQ(info.vendorClient.config, nullptr);
    EXPECT_EQ(info.vendorClient.runtime, nullptr);
  }

  DavedControl control_;
  std::unique_ptr<FakeConmonManager> manager_;
  std::unique_ptr<FakeConmonServer> server_;
};

TEST_F(StartupTest, WithoutAManagerStartUpWaitsUntilShutdownAndReleasesEverything) {
  {
    // Shut down once start-up is waiting for the manager.
    Beside abort(control_, 0ms, [this](const std::atomic<bool> &done) {
      // Should the line never appear, work returns after 30 s, the 0ms bound is over at once and
      // start-up is aborted, so the test fails on its log instead of hanging.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!done.load() && std::chrono::steady_clock::now() < end) {
        {
          // Start-up writes the log on the test thread while this one reads it, so the lock is
          // needed. The inner braces release it before the sleep, so that start-up is not held up
          // meanwhile.
          std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
          if (logged(": Waiting for conmon manager connection..."))
            return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    control_.initialize();
  }
  // An abandoned start-up goes back to 0, while a completed one ends in state 2.
  EXPECT_EQ(control_.state, 0);
  EXPECT_TRUE(logged(": Connecting..."));
  EXPECT_TRUE(logged(": Waiting for conmon manager connection..."));
  EXPECT_FALSE(logged(": Connected to conmon manager, waiting for options and state...\n"));
  expectReleased();
  control_.disconnect();
  expectReleased();
}

TEST_F(StartupTest, ComesUpRegisteredAgainstTheStandInsAndTearsDownTwice) {
  startManager({kEth0, kEth2}, 1);
  startServer();
  {
    Beside bound(control_, 60s);
    control_.initialize();
  }
  ASSERT_FALSE(control_.abortRequested.load()) << joined();
  EXPECT_EQ(control_.state, 2);
  const vendor_client &client = control_.networkInfo.vendorClient;
  EXPECT_EQ(client.controlRegistered, 1);
  EXPECT_EQ(client.statusRegistered, 1);
  EXPECT_EQ(client.deviceSubscribed, 1);
  EXPECT_STREQ(client.targetName, "sferon-013897");
  EXPECT_NE(control_.networkInfo.browse, nullptr);
  EXPECT_NE(control_.networkInfo.routingDevices, nullptr);
  EXPECT_TRUE(logged(": Acquired options and state for conmon manager\n"));
  EXPECT_TRUE(logged(": Conmon control registration successful"));
  EXPECT_TRUE(logged(": Conmon status registration successful"));
  EXPECT_TRUE(logged(": Conmon device subscribe registration successful"));
  EXPECT_TRUE(logged(": Registering for rx metering messages"));
  EXPECT_TRUE(
      logged(": Subscribing for status messages from ALL devices "
             "(domain=ffffffff-ffff-ffff-ffff-ffffffffffff)"));
  EXPECT_TRUE(logged(": Refreshing connected device list"));
  // No correction was needed: the pair as read is applied at the end.
  EXPECT_EQ(control_.connectedInterfaces.primary, "eth0");
  EXPECT_EQ(control_.connectedInterfaces.secondary, "None");
  // A missing line has a negative index, so two missing lines could compare as equal. The refresh
  // line was found just above, which makes this a real check of the order.
  EXPECT_GE(indexOf(": Switching to interfaces eth0, None..."),
            indexOf(": Refreshing connected device list"));
  EXPECT_FALSE(control_.refreshRequested.load());
  EXPECT_TRUE(control_.deviceListChanged.load());
  EXPECT_TRUE(control_.networkOk.load());
  const std::vector<std::string> registrations = server_->registrations();
  const std::vector<std::string> subscriptions = server_->subscriptions();
  // rfind with position 0 matches only at the start of an entry, so the part after the prefix is
  // left open.
  auto has = [](const std::vector<std::string> &all, const std::string &prefix) {
    for (const std::string &s : all) {
      if (s.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  // The server's own records back up the client's flags: both registrations and both subscriptions
  // to the target did arrive.
  EXPECT_TRUE(has(registrations, "2/1/")) << testing::PrintToString(registrations);
  EXPECT_TRUE(has(registrations, "1/1/")) << testing::PrintToString(registrations);
  EXPECT_TRUE(has(subscriptions, "2/sferon-013897/")) << testing::PrintToString(subscriptions);
  EXPECT_TRUE(has(subscriptions, "1/sferon-013897/")) << testing::PrintToString(subscriptions);

  control_.disconnect();
  expectReleased();
  EXPECT_EQ(control_.networkInfo.vendorClient.controlRegistered, 0);
  // An unchanged line count shows that the second disconnect did no work.
  const int size = control_.logLines.size();
  control_.disconnect();
  expectReleased();
  EXPECT_EQ(control_.logLines.size(), size);
  // Released handles refuse at once.
  EXPECT_EQ(control_.sendConMonMessageNonBlocking("sim-sferon-1", &control_.networkInfo.vendorClient.sendBody,
                                                  &control_.networkInfo.vendorId),
            AUD_ERR_INVALIDSTATE);
}

// The corrections of an unusable pair: none configured, two equal names.
TEST_F(StartupTest, AnUnusablePairIsCorrectedAtOnce) {
  struct Case {
    std::vector<FakeConmonManager::Interface> interfaces;
    unsigned configured;
    uint16_t maxNetworks;
    std::string switching;
  };
  // First nothing is configured, then eth0 is both primary and secondary on a manager that allows
  // two networks. In both cases eth0 becomes the primary and the secondary is dropped.
  const Case cases[] = {
      {{kEth0}, 0, 1, ": Switching to interfaces eth0, None..."},
      {{kEth0, kEth0}, 2, 2, ": Switching to interfaces eth0, None..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.switching);
    startManager(c.interfaces, c.configured, c.maxNetworks);
    startServer();
    {
      Beside bound(control_, 60s);
      control_.initialize();
    }
    ASSERT_EQ(control_.state, 2) << joined();
    EXPECT_TRUE(logged(c.switching));
    // Applied once, by the correction: the closing change is not made.
    int switches = 0;
    for (const std::string &line : lines()) {
      // Counts by prefix, so a switch to some other pair would be noticed too.
      switches += line.rfind(": Switching to interfaces", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(switches, 1);
    control_.disconnect();
    control_.state = 0;
    control_.logLines.clear();
    server_.reset();
    manager_.reset();
  }
}

// Refused registrations and subscriptions ("Not Found" for the built-in
// target) are logged and do not hold start-up.
TEST_F(StartupTest, RefusedRegistrationsAreLoggedAndStartUpGoesOn) {
  startManager({kEth0}, 1);
  startServer();
  // Set before initialize(), so that the first request is already refused.
  server_->set_status(CONMON_IPC_OPCODE_REGISTER, 13);
  server_->set_status(CONMON_IPC_OPCODE_SUBSCRIBE, 13);
  {
    Beside bound(control_, 60s);
    control_.initialize();
  }
  ASSERT_FALSE(control_.abortRequested.load()) << joined();
  // Start-up went on at the refusals: it waited neither for the requests'
  // time-outs nor for the registrations' own.
  EXPECT_EQ(joined().find("timed out"), std::string::npos) << joined();
  EXPECT_FALSE(logged(": Gave up waiting for the conmon registrations")) << joined();
  EXPECT_EQ(control_.state, 2);
  const vendor_client &client = control_.networkInfo.vendorClient;
  EXPECT_EQ(client.controlRegistered, 0);
  EXPECT_EQ(client.statusRegistered, 0);
  EXPECT_EQ(client.deviceSubscribed, 0);
  bool controlFailure = false;
  bool statusFailure = false;
  for (const std::string &line : lines()) {
    // The two texts differ only in the case of their first letter, so the case-sensitive match is
    // what tells the two refusals apart.
    controlFailure |= line.rfind(": failed to subscribe to conmon status channel: ", 0) == 0;
    statusFailure |= line.rfind(": Failed to subscribe to conmon status channel: ", 0) == 0;
  }
  EXPECT_TRUE(controlFailure) << joined();
  EXPECT_TRUE(statusFailure);
}

// Answers that never come end the wait after 10 s of the stack's clock.
TEST_F(StartupTest, UnansweredRegistrationsEndTheWaitAfterTenSeconds) {
  startManager({kEth0}, 1);
  startServer();
  // The server still takes and counts the requests but answers under another opcode, so the client
  // sees no answer to them. The helper thread below relies on that count.
  server_->set_answer_opcode(CONMON_IPC_OPCODE_REGISTER, 0x0399);
  server_->set_answer_opcode(CONMON_IPC_OPCODE_SUBSCRIBE, 0x0399);
  FakeConmonServer *server = server_.get();
  {
    Beside bound(control_, 60s, [server](const std::atomic<bool> &done) {
      // The clock may only jump once start-up is waiting: a jump before that would come before the
      // start of the wait and not shorten it. So the helper lets three subscriptions arrive,
      // allows 50 ms for the wait to begin, and then moves on by 11 s, just over the limit of 10.
      if (server->wait_until(
              [&] { return server->received(CONMON_IPC_OPCODE_SUBSCRIBE) >= 3 || done.load(); }, 10s)) {
        std::this_thread::sleep_for(50ms);
        advanceClock(11);
      }
    });
    control_.initialize();
  }
  ASSERT_FALSE(control_.abortRequested.load()) << joined();
  EXPECT_EQ(control_.state, 2);
  // Start-up is ready with nothing registered: the wait for the answers is limited and is not a
  // condition for state 2.
  EXPECT_EQ(control_.networkInfo.vendorClient.controlRegistered, 0);
}

// A manager that starts after the application is connected again: the
// link is retried every 2 s of the stack's clock while it is down.
TEST_F(StartupTest, AManagerStartedLateIsReachedByTheRetry) {
  startServer();
  // The helper fills the fixture's own pointer, so TearDown checks this manager as well. The test
  // thread does not look at it before the block has joined the helper.
  std::unique_ptr<FakeConmonManager> &manager = manager_;
  {
    Beside bound(control_, 60s, [&manager](const std::atomic<bool> &done) {
      // Lets start-up meet the missing manager first, so that the link is made by a retry and not
      // by the first attempt.
      std::this_thread::sleep_for(100ms);
      FakeConmonManager::Settings s;
      s.interfaces = {kEth0};
      manager = std::make_unique<FakeConmonManager>(s);
      // Each round passes one retry period on the stack's clock and leaves 50 ms of real time to
      // connect. Forty rounds limit this to about 2 s.
      for (int i = 0; i < 40 && !done.load() && manager->client_count() == 0; ++i) {
        advanceClock(2);
        std::this_thread::sleep_for(50ms);
      }
    });
    control_.initialize();
  }
  ASSERT_FALSE(control_.abortRequested.load()) << joined();
  EXPECT_EQ(control_.state, 2);
  EXPECT_EQ(control_.connectedInterfaces.primary, "eth0");
}

}  // namespace

namespace {

// The all-devices subscription's answers: only the stored request counts.
TEST(RegistrationCallbacks, OnlyTheStoredAllDevicesRequestIsTakenAsItsAnswer) {
  DavedControl control;
  dapi *api = nullptr;
  ASSERT_EQ(dapi_new(&api), AUD_SUCCESS);
  conmon_client_config *config = conmon_client_config_new("kestov_audio_contoller");
  conmon_client *client = nullptr;
  ASSERT_EQ(conmon_client_new_dapi(api, config, &client), AUD_SUCCESS);
  conmon_client_config_delete(config);
  vendor_client &vendor = control.networkInfo.vendorClient;
  // The static callback is handed only the client. The context is its way to this vendor_client
  // and to the log checked below.
  conmon_client_set_context(client, &vendor);
  // The ids are only compared, so the addresses of two ints serve as distinct requests.
  int slots[2];
  const auto stored = reinterpret_cast<conmon_client_request_id>(&slots[0]);
  const auto other = reinterpret_cast<conmon_client_request_id>(&slots[1]);
  vendor.subscribeAllRequestId = stored;
  // One answer is outstanding. Foreign answers must change neither the count nor the stored id,
  // while the matching one clears both even though it is a refusal.
  vendor.answersPending = 1;
  DavedControl::conmonRegSubAllCallback(client, other, AUD_SUCCESS);
  DavedControl::conmonRegSubAllCallback(client, nullptr, AUD_SUCCESS);
  EXPECT_EQ(vendor.subscribeAllRequestId, stored);
  EXPECT_EQ(vendor.answersPending, 1);
  DavedControl::conmonRegSubAllCallback(client, stored, AUD_ERR_NOTFOUND);
  EXPECT_EQ(vendor.subscribeAllRequestId, nullptr);
  EXPECT_EQ(vendor.answersPending, 0);
  const std::vector<std::string> lines = control_test::logLines(control);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ": Unexpected subscription response\n");
  EXPECT_EQ(lines[1], ": Unexpected subscription response\n");
  EXPECT_EQ(lines[2].rfind(": Failed to subscribe to all devices: ", 0), 0u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "(11)");
  // The client was made from the dapi handle, so it has to go first.
  conmon_client_delete(client);
  dapi_delete(api);
}

}  // namespace

namespace {

// A ConMon server that forgets the client, and a manager that goes away and
// comes back: registered again, the link connected again, still ready.
TEST_F(StartupTest, ServerAndManagerRestartsAreFollowed) {
  startManager({kEth0}, 1);
  startServer();
  control_.initialize();
  ASSERT_EQ(control_.state, 2) << joined();
  // Counts whole lines, because the success line of the first start stays in the log and its mere
  // presence would prove nothing about a second registration.
  auto count = [&](const std::string &text) {
    int n = 0;
    for (const std::string &line : lines()) {
      n += line == text ? 1 : 0;
    }
    return n;
  };
  const int registered = count(": Conmon control registration successful");
  // Steps with the stack's clock moved on, so lost links are noticed.
  auto stepUntil = [&](const std::function<bool()> &done) {
    // Real time limits the loop to 15 s while each step moves the stack's clock by 1 s. The
    // condition is asked once more at the end, so that one met by the last step still counts.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      advanceClock(1);
      control_.refresh();
    }
    return done();
  };
  server_->restart();
  EXPECT_TRUE(stepUntil([&] { return count(": Conmon control registration successful") > registered; }))
      << joined();

  manager_.reset();
  // Taken once and used for both waits: the link must be lost and regained on the same client.
  cmm_client *cmm = control_.networkInfo.cmmClient;
  EXPECT_TRUE(stepUntil([&] {
    return cmm_client_get_connection_state(cmm) != CMM_CLIENT_CONNECTION_STATE_CONNECTED;
  })) << joined();
  // Starts only after the loss was noticed. Otherwise the old connected state could satisfy the
  // next wait without a reconnect.
  startManager({kEth0}, 1);
  EXPECT_TRUE(stepUntil([&] {
    return cmm_client_get_connection_state(cmm) == CMM_CLIENT_CONNECTION_STATE_CONNECTED;
  })) << joined();
  EXPECT_EQ(control_.state, 2);
  EXPECT_EQ(control_.connectedInterfaces.primary, "eth0");
}

}  // namespace
