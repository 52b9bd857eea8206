// The worker's pass: from a raise in the seam to the bytes a simulated
// device receives and the echo in its record.
#include "worker_fixture.h"

#include "aud_time.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using control_test::SimConmonDevice;
using control_test::WorkerTest;
using hostsim::SimKind;

// One row of the table: a device kind and mode, the request to raise, the single parameter id and
// encoded byte the device must receive, and a test on the record for the decoded echo. The request
// and the echo are in user units, while id and value are what goes over the wire.
struct RaiseCase {
  SimKind kind;
  MicDSPMode mode;
  const char *what;
  std::function<void(ControlSeam &)> raise;
  int id;
  int value;
  // The device's echo as the record shows it.
  std::function<bool(const KestovAudioDevice &)> echo;
};

TEST_F(WorkerTest, ARaiseReachesTheDeviceAsItsParameterAndTheEchoReachesTheRecord) {
  connect();
  // Several values are encoded. Gain 40 is limited to 34 and sent with 8 added, so 42. Tilt -90
  // goes out as 135, half of 270, which is the same angle. Level 12 is sent as parameter 17 with
  // value 0xF4, which is -12 as a signed byte, in mode 1, but as parameter 18 with plain 12 in
  // mode 3.
  const RaiseCase cases[] = {
      {SimKind::Dravel, MicDSPMode::Unprocessed, "gain 40 clamped",
       [](ControlSeam &s) { s.raise(s.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 40; }); }, 4,
       42, [](const KestovAudioDevice &r) { return r.dravelGain == 34.0f; }},
      {SimKind::Sferon, MicDSPMode::Unprocessed, "tilt -90",
       [](ControlSeam &s) {
         s.raise(s.headOrientationPending[1], [](ControlInputs &in) { in.headOrientation[1] = -90; });
       },
       35, 135, [](const KestovAudioDevice &r) { return r.headOrientation[1] == -90.0f; }},
      {SimKind::Dravel, MicDSPMode::Unprocessed, "level 12 in mode 1",
       [](ControlSeam &s) { s.raise(s.modeLevelPending, [](ControlInputs &in) { in.modeLevel = 12; }); }, 17,
       0xF4, [](const KestovAudioDevice &r) { return r.unprocessedLevel == 12.0f; }},
      {SimKind::Dravel, MicDSPMode::Pattern, "level 12 in mode 3",
       [](ControlSeam &s) { s.raise(s.modeLevelPending, [](ControlInputs &in) { in.modeLevel = 12; }); }, 18,
       12, [](const KestovAudioDevice &r) { return r.patternLevel == 12.0f; }},
      {SimKind::Octrel, MicDSPMode::Unprocessed, "gain 54 linked",
       [](ControlSeam &s) {
         // Gain and link share one byte, so a single raise sets both inputs and a single write is
         // expected.
         s.raise(s.channelGainPending[2], [](ControlInputs &in) {
           in.channelGains[2] = 54;
           in.channelLinked[2] = true;
         });
       },
       7, 0xFE, [](const KestovAudioDevice &r) { return r.channelGains[2] == 54.0f && r.channelLinked[2]; }},
      {SimKind::Octrel, MicDSPMode::Unprocessed, "phantom 1, mute 0 of pair 0",
       [](ControlSeam &s) {
         // Both channels of the pair travel in one byte. The echo test therefore also checks that
         // phantom power on channel 0 stayed off.
         s.raise(s.channelPairPending[0], [](ControlInputs &in) {
           in.phantom[1] = true;
           in.channelMuted[0] = true;
         });
       },
       13, 0x0E,
       [](const KestovAudioDevice &r) {
         return r.phantomPower[1] && !r.phantomPower[0] && r.channelMuted[0];
       }},
      {SimKind::Octrel, MicDSPMode::Unprocessed, "register write",
       [](ControlSeam &s) {
         // The register number and value go out just as given, and the echo is decoded like that
         // of any setting: register 37 shows up in the record as lowCut[0].
         s.raise(s.registerWritePending, [](ControlInputs &in) {
           in.requestedRegister = 37;
           in.requestedRegisterValue = 120;
         });
       },
       37, 120, [](const KestovAudioDevice &r) { return r.lowCut[0] == 120; }},
  };
  unsigned index = 1;
  for (const RaiseCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each row starts with an empty list of writes. The mode goes into its
    // record, which is what tells the two mode level rows apart.
    SimConmonDevice &device = addDevice(c.kind, index++, c.mode);
    // Selected before the raise, because the worker sends a setting to the device named in the
    // inputs.
    select(device.name());
    c.raise(seam_);
    ASSERT_TRUE(passUntil([&] { return !device.parameterWrites().empty(); }, 50))
        << control_test::joinedLog(control_);
    // Compares the whole list, so a second write or one to another parameter fails as well.
    EXPECT_EQ(device.parameterWrites(), (std::vector<std::pair<int, int>>{{c.id, c.value}}));
    // The device's echo is decoded into the record within a pass or two.
    EXPECT_TRUE(passUntil([&] { return c.echo(control_.getDevice(device.name())); }, 20))
        << control_test::joinedLog(control_);
  }
}

// A reset's answer carries no setting: the worker then reads the device's
// whole state, so its record holds the defaults without a refresh.
TEST_F(WorkerTest, AnAcknowledgedResetIsFollowedByTheDevicesWholeState) {
  connect();
  SimConmonDevice &dravel = addDevice(SimKind::Dravel, 1);
  select(dravel.name());
  // This is the device's raw byte, 8 above the gain in dB, whereas the inputs and the record hold
  // dB.
  const std::uint8_t defaultGain =
      dravel.with([](hostsim::SimVendorDevice &sim) { return sim.parameter(4); });
  // Byte 28 is 20 dB, so 10 is used in that case and 20 in any other. The change then always
  // differs from the default.
  const int changed = defaultGain == 28 ? 10 : 20;  // a gain of dB + 8 other than the default
  seam_.raise(seam_.dravelGainPending, [&](ControlInputs &in) { in.dravelGain = changed; });
  // The changed gain must be in the record before the reset is raised. Otherwise the default seen
  // later could be a value the record had held all along.
  ASSERT_TRUE(passUntil([&] { return control_.getDevice(dravel.name()).dravelGain == float(changed); }, 50))
      << control_test::joinedLog(control_);
  seam_.raise(seam_.resetStatePending);
  // The raw default is turned back into dB for the comparison: a byte of 28 must show as 20.
  EXPECT_TRUE(
      passUntil([&] { return control_.getDevice(dravel.name()).dravelGain == float(defaultGain - 8); }, 50))
      << control_test::joinedLog(control_);
  EXPECT_TRUE(logged(": Successfully reset device state"));
}

TEST_F(WorkerTest, RaisesBetweenPassesAreCoalescedAndARaiseDuringTheSendGoesNext) {
  connect();
  SimConmonDevice &dravel = addDevice(SimKind::Dravel, 1);
  select(dravel.name());
  // Each raise overwrites the same input and sets the same flag, so by the next pass only the last
  // gain is left: 5 dB, sent as 13.
  for (const double gain : {1.0, 2.0, 3.0, 4.0, 5.0}) {
    seam_.raise(seam_.dravelGainPending, [&](ControlInputs &in) { in.dravelGain = gain; });
  }
  worker_.runPass();
  passUntil([&] { return !dravel.parameterWrites().empty(); }, 20);
  // Further passes give any of the earlier gains a chance to show up as a second write.
  passes(3);
  EXPECT_EQ(dravel.parameterWrites(), (std::vector<std::pair<int, int>>{{4, 13}}));

  // Nothing sent for the mode level outside modes 1 and 3, nor for the pad.
  {
    // The record is changed under the control's lock, as in addDevice, and the braces release it
    // before the next passes run.
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    control_.devices[dravel.name()].dspMode = MicDSPMode::Ambisonics;
  }
  seam_.raise(seam_.modeLevelPending, [](ControlInputs &in) { in.modeLevel = 12; });
  seam_.raise(seam_.padButtonPending);
  passes(5);
  // The one write is still the gain from above. The flags below are cleared all the same: a
  // request with nothing to send is used up and does not wait for a mode that would allow it.
  EXPECT_EQ(dravel.parameterWrites().size(), 1u);
  EXPECT_FALSE(seam_.modeLevelPending.load());
  EXPECT_FALSE(seam_.padButtonPending.load());
}

TEST_F(WorkerTest, WhileNotReadyRequestsAreClearedAndTheMeteringMoveWaits) {
  // No manager: the connection never comes up; the pass still takes every
  // request (the sends refuse at once) but keeps the metering move.
  manager_.reset();
  control_.abortRequested.store(true);  // start-up gives up at once
  seam_.raise(seam_.dravelGainPending, [](ControlInputs &in) { in.dravelGain = 3; });
  seam_.raise(seam_.channelGainPending[7]);
  seam_.raise(seam_.meteringSubscriptionPending);
  seam_.raise(seam_.identifyRequested);
  worker_.runPass();
  EXPECT_NE(control_.state, 2);
  EXPECT_FALSE(seam_.dravelGainPending.load());
  EXPECT_FALSE(seam_.channelGainPending[7].load());
  EXPECT_FALSE(seam_.identifyRequested.load());
  // Unlike the other requests, this one is kept, so the subscription can still be moved once a
  // connection is up.
  EXPECT_TRUE(seam_.meteringSubscriptionPending.load());
  // A refused identify must not start the blink; a delivered one sets this counter to 0, as the
  // next test checks.
  EXPECT_EQ(seam_.identifyBlinkElapsedMs.load(), 5000);
}

TEST_F(WorkerTest, IdentifyGoesToTheSelectedDeviceAndStartsTheBlink) {
  connect();
  SimConmonDevice &sferon = addDevice(SimKind::Sferon, 1);
  select(sferon.name());
  seam_.raise(seam_.identifyRequested);
  // The count must be exactly 1, so a request sent again on a later pass would be noticed only if
  // it came before this check.
  ASSERT_TRUE(passUntil(
      [&] { return sferon.with([](hostsim::SimVendorDevice &d) { return d.identifyCount(); }) == 1; }, 30));
  EXPECT_EQ(seam_.identifyBlinkElapsedMs.load(), 0);
}

TEST_F(WorkerTest, TheThreadIsNamedForTheOsAndKeepsItsFullName) {
  ControlHarness harness;
  EXPECT_EQ(harness.getThreadName(), "KestovAudio_Orvela");
  std::string seen;
  std::mutex m;
  // The worker names its thread first thing; read it from the thread itself.
  harness.control.abortRequested.store(true);
  ASSERT_TRUE(harness.startThread(juce::Thread::Priority::highest));
  bool named = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The thread has another name until the worker sets its own, so the name is read repeatedly. The
  // 30 s only bound a run in which it never appears.
  while (!named && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char name[32] = {};
    const auto handle = reinterpret_cast<pthread_t>(harness.getThreadId());
    // The handle can still be null just after the start, and pthread_getname_np must not be given
    // that.
    if (handle != pthread_t{} && pthread_getname_np(handle, name, sizeof name) == 0) {
      std::lock_guard<std::mutex> guard(m);
      seen = name;
      named = seen == ControlWorker::osThreadName;
    }
  }
  // Linux allows a thread name of 15 characters plus the terminator, so the 18 of the full name
  // are cut to these 15, while JUCE keeps the whole name.
  EXPECT_EQ(seen, "KestovAudio_Orv");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(harness.stop(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace

namespace {

// A metering message of one device, straight to the client's metering port.
void sendMetering(uint16_t port, const std::array<uint8_t, 8> &deviceId, uint16_t processId, uint16_t seq,
                  const std::vector<uint8_t> &body) {
  // Builds a 24-byte header followed by the body. Numbers are written high byte first: total
  // length at 2, sequence at 4, process id at 6. The device id takes bytes 8 to 15 and an
  // eight-character tag 16 to 23. With a body of 40 bytes the length is 64, so m[2] is 0 and m[3]
  // is 64.
  std::vector<uint8_t> m(24 + body.size(), 0);
  m[2] = static_cast<uint8_t>(m.size() >> 8);
  m[3] = static_cast<uint8_t>(m.size());
  m[4] = static_cast<uint8_t>(seq >> 8);
  m[5] = static_cast<uint8_t>(seq);
  m[6] = static_cast<uint8_t>(processId >> 8);
  m[7] = static_cast<uint8_t>(processId);
  std::memcpy(&m[8], deviceId.data(), 8);
  std::memcpy(&m[16], "Dizidaza", 8);
  std::memcpy(&m[24], body.data(), body.size());
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  ::close(fd);
}

TEST_F(WorkerTest, TheSelectionMovesMeteringAndOnlyTheSelectedDevicesLevelsAreTaken) {
  connect();
  SimConmonDevice &sferon = addDevice(SimKind::Sferon, 1);
  SimConmonDevice &dravel = addDevice(SimKind::Dravel, 1);
  select(sferon.name());
  {
    std::lock_guard<RecursivePriorityMutex> guard(control_.lock);
    // Metering follows this name and not the selection alone, so both are set before the move is
    // raised.
    control_.meteringDeviceName = juce::String(sferon.name());
  }
  seam_.raise(seam_.meteringSubscriptionPending);
  uint16_t port = 0;
  ASSERT_TRUE(passUntil(
      [&] {
        for (const std::string &s : server_->subscriptions()) {
          if (s.rfind("1/sim-sferon-1/", 0) == 0) {
            // The client's port is the part after the last slash of its subscription. The messages
            // below have to be sent there, so nothing can go on until the subscription has reached
            // the server.
            port = static_cast<uint16_t>(std::stoi(s.substr(s.rfind('/') + 1)));
          }
        }
        return port != 0;
      },
      30))
      << testing::PrintToString(server_->subscriptions());
  EXPECT_FALSE(seam_.meteringSubscriptionPending.load());

  const auto body = sferon.with([](hostsim::SimVendorDevice &d) {
    return d.meteringBody(std::vector<uint8_t>{0, 2, 254, 1, 0, 0, 0, 0});
  });
  // Cleared first, so that only a message sent from here on can set it.
  control_.metersUpdated.store(false);
  // Another device's levels are dropped.
  sendMetering(port, dravel.instance().device_id, dravel.instance().process_id, 1, body);
  // Several passes give the worker time to read the message and drop it. The same body is then
  // sent under the selected device's ids, so only the sender can make the difference.
  passes(3);
  EXPECT_FALSE(control_.metersUpdated.load());
  sendMetering(port, sferon.instance().device_id, sferon.instance().process_id, 1, body);
  ASSERT_TRUE(passUntil([&] { return control_.metersUpdated.load(); }, 30));
  // The raw levels 0, 2 and 254 given to the device come out as 0, -0.5 and -200.
  EXPECT_EQ(control_.meterLevels[0].load(), 0.0f);
  EXPECT_EQ(control_.meterLevels[1].load(), -0.5f);
  EXPECT_EQ(control_.meterLevels[2].load(), -200.0f);
}

}  // namespace

namespace {

// Start-up waits for a manager that is not there; quitting ends it at once.
TEST(WorkerQuit, WhileStartUpWaitsForAMissingManagerTheThreadEndsWithinASecond) {
  // This test does without the fixture, so it checks for itself that it has its own namespace,
  // where no manager is running.
  ASSERT_TRUE(daved_test::in_private_netns());
  ControlHarness harness;
  ASSERT_TRUE(harness.startThread(juce::Thread::Priority::highest));
  bool waiting = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The worker runs on its own thread here and writes to the log, so the log is read under the
    // control's lock.
    std::lock_guard<RecursivePriorityMutex> guard(harness.control.lock);
    waiting = control_test::logIndexOf(harness.control, ": Waiting for conmon manager connection...") >= 0;
  }
  // Quitting is timed only once the worker is known to be in this wait; an earlier stop could end
  // the thread without testing it.
  ASSERT_TRUE(waiting) << control_test::joinedLog(harness.control);
  const auto start = std::chrono::steady_clock::now();
  // The timeout is longer than the limit checked next, so a stop that is merely slow fails on its
  // measured time.
  EXPECT_TRUE(harness.stop(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_NE(harness.control.state, 2);
}

}  // namespace
