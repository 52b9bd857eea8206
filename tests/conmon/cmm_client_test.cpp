// The ConMon manager client against the manager stand-in: connecting, the
// options and state it learns, configuration requests, the lock, losing and
// finding the manager again.
#include "cmm_client.h"
#include "cmmp.h"
#include "dapi.h"
#include "fake_conmon_manager.h"
#include "loop_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using hostsim::FakeConmonManager;
using Manager = FakeConmonManager;

// Runs a cmm_client against a FakeConmonManager while the test steps the client's loop, and checks
// what the client reports through its event callback and its getters. A fixture test starts a
// manager, gives its port to init() and then connects. The callback appends to events_, which the
// step_until() conditions watch along with the getters. connect() leaves events_ empty, so index 0
// is then the first event of the action under test. TearDown() releases the client first and then
// fails on violations the manager recorded.
const Manager::Interface kDvd0 = {U"dvd0", {0x02, 0xda, 0x5e, 0x00, 0x00, 0x01}};
const Manager::Interface kDvd1 = {U"dvd1", {0x02, 0xda, 0x5e, 0x00, 0x01, 0x01}};

// A copy of the two values of a callback's info, so that tests can look at them after the callback
// has returned.
struct Event {
  uint32_t flags;
  aud_error_t result;
};

// Adds a client and a manager to the loop that LoopTest owns. The client exists from SetUp(), but
// the manager only from start_manager(), so that a test can change the manager's behaviour or take
// it away before connecting.
class CmmClientTest : public conmon_test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so it has to be
    // checked here before env_ is used.
    if (HasFatalFailure()) {
      return;
    }
    client_ = cmm_client_new(env_);
    ASSERT_NE(client_, nullptr);
    // The callback is a plain function pointer and its lambda can capture nothing, so the fixture
    // travels as the client's context. It is set before the callback that reads it.
    cmm_client_set_context(client_, this);
    cmm_client_set_event_cb(client_, [](cmm_client *c, const cmm_client_event_info_t *info) {
      static_cast<CmmClientTest *>(cmm_client_get_context(c))->events_.push_back({info->flags, info->result});
    });
  }
  void TearDown() override {
    cmm_client_terminate(client_);
    cmm_client_delete(client_);
    // No manager exists if SetUp() failed or a test stopped before start_manager().
    if (manager_) {
      EXPECT_TRUE(manager_->violations().empty()) << testing::PrintToString(manager_->violations());
    }
    manager_.reset();
    LoopTest::TearDown();
  }

  // With port 0 the tests ask manager_->port() for the port in use; a given port brings a manager
  // back where the client already looks for it. The new manager is constructed before the
  // assignment destroys an old one, so a test that reuses a port must reset manager_ first.
  void start_manager(uint16_t port = 0) {
    Manager::Settings s;
    s.port = port;
    s.interfaces = {kDvd0, kDvd1};
    s.max_networks = 2;
    s.change_delay = std::chrono::milliseconds(20);
    manager_ = std::make_unique<Manager>(s);
  }
  // The port is set before cmm_client_init(). A failed ASSERT here ends this helper, not the
  // calling test.
  void init(uint16_t port) {
    ASSERT_EQ(cmm_client_set_server_port(client_, port), AUD_SUCCESS);
    ASSERT_EQ(cmm_client_init(client_, "cmm-test"), AUD_SUCCESS);
  }
  // The result must be asserted by the caller, because running out of the limit is reported only
  // through it.
  bool step_until(const std::function<bool()> &done) { return daved_test::step_until(rt_, done, 30000); }
  // Connected, with info, options and state.
  void connect() {
    // Success here only means that the attempt began. Options and state arrive later, so both are
    // awaited before a test relies on them.
    ASSERT_EQ(cmm_client_connect(client_), AUD_SUCCESS);
    ASSERT_TRUE(step_until([&] {
      return cmm_client_get_system_options(client_) != nullptr &&
             cmm_client_get_system_state(client_) != nullptr;
    }));
    // Settling first lets late events arrive before the clear; otherwise one could become
    // events_[0] of the next step.
    settle();
    events_.clear();
  }
  // Requests the interfaces in the given order, a nullptr standing for a null interface. A
  // negative lock_flag leaves the lock out of the request, while 0 and 1 are sent as its value.
  // The return value covers only the sending; the manager's answer comes later as an event.
  aud_error_t set_config(const std::vector<const Manager::Interface *> &interfaces, int lock_flag = -1) {
    cmm_config *config = cmm_client_get_temp_config(client_);
    // The temporary config belongs to the client and is used again by each call, so entries of an
    // earlier request must be dropped.
    cmm_config_reset(config);
    for (const Manager::Interface *itf : interfaces) {
      if (itf == nullptr) {
        cmm_config_add_null_interface(config);
      } else {
        // Interfaces are found by MAC in the options the manager sent, so the client has to be
        // connected by now.
        EXPECT_EQ(cmm_config_add_interface(config, cmm_client_get_system_options(client_), itf->mac.data()),
                  AUD_SUCCESS);
      }
    }
    cmm_system_config sc = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, config, 0};
    if (lock_flag >= 0) {
      sc.flags |= CMM_SYSTEM_CONFIG_FLAG_LOCK;
      sc.lock = lock_flag;
    }
    testing::internal::CaptureStderr();  // "writing lock value" goes there
    const aud_error_t e = cmm_client_set_system_config(client_, &sc);
    testing::internal::GetCapturedStderr();
    return e;
  }
  // Gives an empty string when slot i has no interface, so that a comparison fails instead of a
  // null pointer being read.
  std::wstring current_name(unsigned i) {
    const cmm_config *c = cmm_state_get_current_config(cmm_client_get_system_state(client_));
    const cmm_interface *itf = cmm_config_interface_at_index(c, i);
    return itf != nullptr ? std::wstring(cmm_interface_get_name(itf)) : L"";
  }
  // Joins the flags of the events so far, for checks that should not depend on how the client
  // groups them.
  uint32_t all_flags() const {
    uint32_t f = 0;
    for (const Event &e : events_) {
      f |= e.flags;
    }
    return f;
  }

  std::unique_ptr<Manager> manager_;
  // Owned by the fixture: made in SetUp(), deleted in TearDown().
  cmm_client *client_ = nullptr;
  std::vector<Event> events_;
};

TEST_F(CmmClientTest, ConnectBringsInfoOptionsAndState) {
  start_manager();
  init(manager_->port());
  EXPECT_EQ(cmm_client_get_system_info(client_), nullptr);
  ASSERT_EQ(cmm_client_connect(client_), AUD_SUCCESS);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_CONNECTING);
  EXPECT_EQ(cmm_client_connect(client_), AUD_ERR_INVALIDSTATE);  // the CONNECT is awaited
  // 0x1B is 0x03 | 0x08 | 0x10. The sum is awaited because the order after the first two events is
  // not part of the test; a further bit would make the comparison fail until the wait ends.
  ASSERT_TRUE(
      step_until([&] { return all_flags() == 0x1B && cmm_client_get_system_state(client_) != nullptr; }));
  EXPECT_EQ(events_[0].flags, 0x02u);  // connecting, inside cmm_client_connect
  EXPECT_EQ(events_[1].flags, 0x03u);  // connected with the info: the CONNECT is done
  EXPECT_EQ(events_[1].result, AUD_SUCCESS);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_CONNECTED);
  EXPECT_FALSE(cmm_client_has_active_request(client_));
  EXPECT_EQ(cmm_info_max_daved_networks(cmm_client_get_system_info(client_)), 2);
  const cmm_options *options = cmm_client_get_system_options(client_);
  ASSERT_EQ(cmm_options_num_interfaces(options), 2);
  EXPECT_EQ(std::wstring(cmm_interface_get_name(cmm_options_interface_at_index(options, 1))), L"dvd1");
  EXPECT_EQ(cmm_state_get_system_status(cmm_client_get_system_state(client_)), CMM_SYSTEM_STATUS_READY);
  // No configuration was requested, so this is the one the manager starts with.
  EXPECT_EQ(current_name(0), L"dvd0");
  const cmm_state *state = cmm_client_get_system_state(client_);
  ASSERT_EQ(cmm_state_num_processes(state), 1);
  EXPECT_STREQ(cmm_process_get_name(cmm_state_process_at_index(state, 0)), "cmm-test");
  // The one process in the state is this client itself, under the name given to init() and with
  // the same id.
  EXPECT_EQ(cmm_process_get_id(cmm_state_process_at_index(state, 0)),
            cmm_process_get_id(cmm_client_get_process(client_)));

  // An identical state raises nothing.
  events_.clear();
  manager_->push_state();
  manager_->push_options();
  // Gives both pushes time to arrive; without it the empty list would prove nothing.
  settle();
  EXPECT_TRUE(events_.empty());
}

TEST_F(CmmClientTest, DisconnectInStateZeroSendsNothing) {
  start_manager();
  init(manager_->port());
  // Disconnecting before any connect succeeds without an event, and the manager's count of
  // DISCONNECT messages below shows that nothing was sent.
  EXPECT_EQ(cmm_client_disconnect(client_), AUD_SUCCESS);
  EXPECT_EQ(cmm_client_set_system_config(client_, nullptr), AUD_ERR_INVALIDPARAMETER);
  settle();
  EXPECT_EQ(manager_->received(DGCP2_OPCODE_DISCONNECT), 0u);
  EXPECT_TRUE(events_.empty());

  connect();
  ASSERT_EQ(cmm_client_disconnect(client_), AUD_SUCCESS);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_DISCONNECTED);
  ASSERT_EQ(events_.size(), 1u);
  // The event is there without stepping the loop, so it is raised inside the disconnect call. 0x1A
  // is the 0x1B of a full connect without 0x01, as no request was waiting.
  EXPECT_EQ(events_[0].flags, 0x1Au);
  EXPECT_EQ(cmm_client_get_system_options(client_), nullptr);
  // The manager handles the message in its own time, so its client count is waited for instead of
  // read once.
  EXPECT_TRUE(manager_->wait_until([&] { return manager_->client_count() == 0; }, std::chrono::seconds(30)));
}

TEST_F(CmmClientTest, ANewConfigurationIsPendingThenCurrent) {
  start_manager();
  std::vector<std::vector<Manager::Interface>> applied;
  std::mutex m;
  manager_->set_config_hook([&](const std::vector<Manager::Interface> &c) {
    // The mutex guards applied, which both the hook and the test body use.
    std::lock_guard<std::mutex> lock(m);
    applied.push_back(c);
  });
  init(manager_->port());
  connect();
  // Long enough that the change's end never comes in the same step as its
  // start, however long a busy machine holds this thread.
  manager_->set_change_delay(std::chrono::seconds(2));
  // The interfaces are swapped against the options' order, so a client or manager that sorted them
  // would be caught.
  ASSERT_EQ(set_config({&kDvd1, &kDvd0}), AUD_SUCCESS);
  EXPECT_TRUE(cmm_client_has_active_request(client_));
  // Refused by the client itself: the hook sees just one configuration by the end of the test.
  EXPECT_EQ(set_config({&kDvd1}), AUD_ERR_INVALIDSTATE);  // one at a time
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  // 0x11 is 0x01 | 0x10: the request's answer and the changed state come in one event. The end of
  // the change then raises 0x10 alone.
  EXPECT_EQ(events_[0].flags, 0x11u);
  EXPECT_EQ(events_[0].result, AUD_SUCCESS);
  // Fetched once and read again after the second event, so the test also relies on the client
  // updating its state in place.
  const cmm_state *state = cmm_client_get_system_state(client_);
  EXPECT_EQ(cmm_state_get_system_status(state), CMM_SYSTEM_STATUS_CHANGING);
  ASSERT_NE(cmm_state_get_pending_config(state), nullptr);
  EXPECT_EQ(cmm_config_num_interfaces(cmm_state_get_pending_config(state)), 2);
  ASSERT_TRUE(step_until([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[1].flags, 0x10u);
  EXPECT_EQ(cmm_state_get_system_status(state), CMM_SYSTEM_STATUS_READY);
  EXPECT_EQ(cmm_state_get_pending_config(state), nullptr);
  EXPECT_EQ(current_name(0), L"dvd1");
  EXPECT_EQ(current_name(1), L"dvd0");
  // The hook refers to applied and m, which end with this function, while the manager lives until
  // TearDown().
  manager_->set_config_hook({});
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (std::vector<Manager::Interface>{kDvd1, kDvd0}));
}

TEST_F(CmmClientTest, TheLockOwnAndForeign) {
  start_manager();
  init(manager_->port());
  connect();
  ASSERT_EQ(set_config({&kDvd0}, 1), AUD_SUCCESS);  // the same interfaces, and the lock
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  // 0x15 is the 0x11 of an accepted configuration plus 0x04, which appears here because the
  // client's own lock changed.
  EXPECT_EQ(events_[0].flags, 0x15u);
  EXPECT_EQ(cmm_process_is_locking_configuration(cmm_client_get_process(client_)), 1u);
  events_.clear();
  manager_->set_foreign_lock(true);
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  // A lock held by another process changes the state but not the client's own lock, so 0x04 is
  // missing. The holder shows up as the second process.
  EXPECT_EQ(events_[0].flags, 0x10u);
  EXPECT_EQ(cmm_state_num_processes(cmm_client_get_system_state(client_)), 2);
}

TEST_F(CmmClientTest, AnErrorAnswerWithoutABodyKeepsTheState) {
  start_manager();
  init(manager_->port());
  connect();
  // A copy of the whole record, since the getter's pointer would show any later change on both
  // sides of the comparison.
  const cmm_state before = *cmm_client_get_system_state(client_);
  manager_->set_config_error(259);
  ASSERT_EQ(set_config({&kDvd1}), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  // With no body to read, the event carries the end of the request and nothing else. Error 259
  // reaches the caller as AUD_ERR_SYSTEM.
  EXPECT_EQ(events_[0].flags, 0x01u);
  EXPECT_EQ(events_[0].result, AUD_ERR_SYSTEM);
  ASSERT_NE(cmm_client_get_system_state(client_), nullptr);
  EXPECT_EQ(std::memcmp(cmm_client_get_system_state(client_), &before, sizeof before), 0);
  EXPECT_TRUE(logged("SET_CONFIG response status=System error"));

  // A readable state of an error answer still applies.
  events_.clear();
  // Ends the forced error, so that the next refusal comes from the foreign lock.
  manager_->set_config_error(0);
  manager_->set_foreign_lock(true);
  // The client must learn of the foreign lock first. The refusal then repeats a known state and
  // raises 0x01; with a new state it would not be 0x01 alone.
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  events_.clear();
  ASSERT_EQ(set_config({&kDvd1}), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_[0].flags, 0x01u);  // 258 with the state it already knew
  EXPECT_EQ(events_[0].result, AUD_ERR_INVALIDSTATE);
}

TEST_F(CmmClientTest, ARefusedConnectReportsTheRefusal) {
  start_manager();
  // Must be in place before the client connects, because it decides the answer to CONNECT.
  manager_->set_connect_refusal(130);
  init(manager_->port());
  ASSERT_EQ(cmm_client_connect(client_), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return events_.size() == 2; }));
  // A refusal has the same flags as a successful connect. Only the result and the connection state
  // tell them apart.
  EXPECT_EQ(events_[1].flags, 0x03u);
  EXPECT_EQ(events_[1].result, AUD_ERR_NOBUFS);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_DISCONNECTED);
  EXPECT_FALSE(cmm_client_has_active_request(client_));
}

TEST_F(CmmClientTest, LosingTheManagerClearsEverything) {
  start_manager();
  init(manager_->port());
  connect();
  // Taking the lock first gives the client one to lose, which the flags and the last checks depend
  // on.
  ASSERT_EQ(set_config({&kDvd0}, 1), AUD_SUCCESS);
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  events_.clear();
  manager_->set_silence(Manager::Silence::All);
  ASSERT_EQ(set_config({&kDvd1}), AUD_SUCCESS);  // never answered
  advance_seconds(32);
  ASSERT_EQ(events_.size(), 1u);
  // 0x1F is the 0x1A of a disconnect, plus 0x04 for the lost lock and 0x01 for the request that
  // was still waiting. One event reports them together.
  EXPECT_EQ(events_[0].flags, 0x1Fu);
  EXPECT_EQ(events_[0].result, AUD_ERR_TIMEDOUT);
  EXPECT_EQ(cmm_client_get_system_state(client_), nullptr);
  EXPECT_EQ(cmm_client_get_system_info(client_), nullptr);
  EXPECT_EQ(cmm_process_is_locking_configuration(cmm_client_get_process(client_)), 0u);
  EXPECT_FALSE(cmm_client_has_active_request(client_));
}

TEST_F(CmmClientTest, ReconnectingIsTheCallersChoice) {
  start_manager();
  const uint16_t port = manager_->port();
  // The port was read beforehand, so the client gets a port on which no manager answers any more.
  manager_.reset();  // no manager at start
  init(port);
  ASSERT_EQ(cmm_client_connect(client_), AUD_SUCCESS);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_CONNECTING);
  advance_seconds(30);
  // Brackets the timeout: still connecting after 30 seconds, given up by 32.
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_CONNECTING);
  advance_seconds(2);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].flags, 0x03u);
  EXPECT_EQ(events_[1].result, AUD_ERR_TIMEDOUT);
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_DISCONNECTED);

  // The same port again, because the client keeps the one set by init() and is not initialised a
  // second time.
  start_manager(port);  // a late start
  connect();
  EXPECT_EQ(current_name(0), L"dvd0");

  // A restart forgets the client: keepalives are "Not connected" and do not count.
  manager_->restart();
  advance_seconds(32);
  ASSERT_FALSE(events_.empty());
  // 0x1A has no 0x01, since no request was waiting. The flags equal those of a chosen disconnect,
  // but the result is a timeout.
  EXPECT_EQ(events_.back().flags, 0x1Au);
  EXPECT_EQ(events_.back().result, AUD_ERR_TIMEDOUT);
  // The loss does not end the client: a new connect call is enough to bring options and state
  // back.
  connect();
  EXPECT_EQ(cmm_client_get_connection_state(client_), CMM_CLIENT_CONNECTION_STATE_CONNECTED);
  EXPECT_NE(cmm_client_get_system_options(client_), nullptr);
}

TEST_F(CmmClientTest, MalformedStatesAreNotApplied) {
  start_manager();
  init(manager_->port());
  connect();
  const cmm_state before = *cmm_client_get_system_state(client_);
  const Manager::Malformed kinds[] = {
      Manager::Malformed::Uint32AtEndMinus2, Manager::Malformed::StringWithoutNul,
      Manager::Malformed::OffsetPastBody, Manager::Malformed::SizeField, Manager::Malformed::Oversize};
  for (Manager::Malformed kind : kinds) {
    manager_->set_malformed(kind);
    // Two differing states go out for each kind, lock on and lock off. Afterwards the manager is
    // back at the state the client holds, so the next kind starts from the same point.
    manager_->set_foreign_lock(true);  // a different state, malformed
    settle();
    manager_->set_foreign_lock(false);
    settle();
    EXPECT_TRUE(events_.empty()) << static_cast<int>(kind);
    EXPECT_EQ(std::memcmp(cmm_client_get_system_state(client_), &before, sizeof before), 0)
        << static_cast<int>(kind);
  }
  // Two messages are expected because the kinds fail at different places: some while the state is
  // read, others already at the message's size.
  EXPECT_TRUE(logged("Error reading state: "));
  EXPECT_TRUE(logged("invalid size in message"));
  // Another protocol word is not checked.
  manager_->set_malformed(Manager::Malformed::None);
  // Differs from the 0x1001 that the client writes in its own messages, yet the well-formed state
  // is applied.
  manager_->set_protocol_word(0x2002);
  manager_->set_foreign_lock(true);
  ASSERT_TRUE(step_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_[0].flags, 0x10u);
}

TEST(CmmClientDapi, MadeOnTheDapisWorkingEnvironment) {
  EXPECT_EQ(cmm_client_new_dapi(nullptr), nullptr);
  EXPECT_EQ(cmm_client_new(nullptr), nullptr);
  dapi *api = nullptr;
  ASSERT_EQ(dapi_new(&api), AUD_SUCCESS);
  cmm_client *c = cmm_client_new_dapi(api);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cmm_client_get_connection_state(c), CMM_CLIENT_CONNECTION_STATE_DISCONNECTED);
  EXPECT_EQ(cmm_client_get_system_options(c), nullptr);
  // The client works on the dapi's environment, so it is deleted before the dapi.
  cmm_client_delete(c);
  dapi_delete(api);
}

}  // namespace
