/*
 * Checks the simulated device fleet through its two text inputs: the flags that shape it before it
 * starts and the commands that change it while it runs. Flags are gathered by parse() into the
 * options a fleet is built from. Commands and queries take the current time as a plain number, so
 * outages are checked by passing later numbers instead of waiting. The command test is one
 * sequence on one fleet, and its later steps depend on the devices and states left by the earlier
 * ones.
 */
#include "sim_vendor_fleet.h"

#include <gtest/gtest.h>

using namespace hostsim;

namespace {

// The loop has no increment because parseSimFleetFlag moves i itself. A false return is taken as
// an unknown flag, a filled e as a known flag with a bad value. Options read before the failure
// are still returned.
SimFleetOptions parse(std::vector<std::string_view> args, std::string *error = nullptr) {
  SimFleetOptions o;
  std::string e;
  for (std::size_t i = 0; i < args.size();) {
    if (!parseSimFleetFlag(args, i, o, e)) {
      e = "unknown flag " + std::string(args[i]);
      break;
    }
    if (!e.empty()) {
      break;
    }
  }
  if (error) {
    *error = e;
  }
  return o;
}

}  // namespace

TEST(SimFleet, FlagsAndStartUpLines) {
  const auto all = SimFleet(parse({"--all"}));
  ASSERT_EQ(all.devices().size(), 3u);
  EXPECT_TRUE(all.otherMaker());

  // A fault with @name goes to that device alone, so late:30 must not reach sim-sferon-1. The one
  // without a name is not tied to a device.
  auto options = parse({"--sferon", "2", "--octrel", "1", "--reboot-ms", "50", "--fault",
                        "late:30@sim-sferon-2", "--fault", "stale-seq", "--metering-rate", "25"});
  EXPECT_EQ(options.meteringRateHz, 25u);
  SimFleet fleet(options);
  ASSERT_EQ(fleet.devices().size(), 3u);
  EXPECT_FALSE(fleet.otherMaker());
  EXPECT_EQ(SimFleet::describe(*fleet.devices()[0], 0), "sim-sferon-1 sferon 10.10.1.1 3.9");
  EXPECT_EQ(SimFleet::describe(*fleet.devices()[1], 0), "sim-sferon-2 sferon 10.10.1.2 3.0");
  EXPECT_EQ(SimFleet::describe(*fleet.devices()[2], 0), "sim-octrel-1 octrel 10.10.3.1 3.4");
  EXPECT_EQ(fleet.find("sim-sferon-2")->faults().lateMs, 30u);
  EXPECT_EQ(fleet.find("sim-sferon-1")->faults().lateMs, 0u);
  EXPECT_TRUE(fleet.find("sim-octrel-1")->faults().staleSequence);
  EXPECT_EQ(fleet.find("sim-octrel-1")->config().rebootMs, 50u);

  // In turn: a missing value, a non-number, a count too large, an unknown fault, a zero rate and a
  // negative time.
  for (std::vector<std::string_view> bad : {std::vector<std::string_view>{"--sferon"},
                                            {"--sferon", "x"},
                                            {"--sferon", "251"},
                                            {"--fault", "loud"},
                                            {"--metering-rate", "0"},
                                            {"--reboot-ms", "-1"}}) {
    std::string error;
    parse(bad, &error);
    EXPECT_FALSE(error.empty()) << bad[0];
  }
  // The index must stay put on a foreign flag, so a caller with flags of its own can try the same
  // argument next.
  std::vector<std::string_view> other{"--sap"};
  std::size_t i = 0;
  std::string error;
  EXPECT_FALSE(parseSimFleetFlag(other, i, options, error));
  EXPECT_EQ(i, 0u);
}

TEST(SimFleet, Commands) {
  SimFleet fleet(parse({"--dravel", "1"}));
  auto r = fleet.execute("set sim-dravel-1 4 50", 0);
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(r.report);
  // Four big-endian words: type 11, status 2, parameter 4, value 42. The report carries the value
  // the device took, not the 50 it was sent.
  EXPECT_EQ(std::vector<std::uint8_t>(r.report->body.begin(), r.report->body.begin() + 8),
            (std::vector<std::uint8_t>{0, 11, 0, 2, 0, 4, 0, 42}));
  EXPECT_FALSE(fleet.execute("set sim-dravel-1 31 5", 0).ok) << "a parameter the kind lacks";
  EXPECT_FALSE(fleet.execute("set sim-dravel-1 4 300", 0).ok);

  // A new alarm status is reported at once as a state image; new
  // temperatures under the same status wait for the next query.
  r = fleet.execute("temp sim-dravel-1 27 90 80 1", 0);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.report);
  EXPECT_EQ(std::vector<std::uint8_t>(r.report->body.begin(), r.report->body.begin() + 4),
            (std::vector<std::uint8_t>{0, 9, 0, 2}));
  // A parameter's offset in the image equals its id: the status is at 72 and the three temperature
  // codes follow, in the command's order.
  EXPECT_EQ(std::vector<std::uint8_t>(r.report->body.begin() + 72, r.report->body.begin() + 76),
            (std::vector<std::uint8_t>{27, 90, 80, 1}));
  r = fleet.execute("temp sim-dravel-1 27 91 80 1", 0);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.report);
  const std::uint8_t query[8] = {0, 19, 0, 2, 0, 0, 0, 0};
  auto answers = fleet.find("sim-dravel-1")->receive(kSimKestovVendor, query, sizeof query, 0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body[4], 27);
  EXPECT_EQ(answers[0].body[7], 1);

  // Gone from 10 for 100, so back at exactly 110. Without a duration only the return command ends
  // the absence.
  ASSERT_TRUE(fleet.execute("vanish sim-dravel-1 100", 10).ok);
  EXPECT_FALSE(fleet.find("sim-dravel-1")->online(50));
  EXPECT_TRUE(fleet.find("sim-dravel-1")->online(110));
  ASSERT_TRUE(fleet.execute("vanish sim-dravel-1", 200).ok);
  EXPECT_FALSE(fleet.find("sim-dravel-1")->online(1u << 30));
  ASSERT_TRUE(fleet.execute("return sim-dravel-1", 300).ok);
  EXPECT_TRUE(fleet.find("sim-dravel-1")->online(300));

  r = fleet.execute("add octrel", 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.device, "sim-octrel-1");
  ASSERT_TRUE(fleet.execute("fault silent@sim-octrel-1", 0).ok);
  EXPECT_TRUE(fleet.find("sim-octrel-1")->faults().silent);
  ASSERT_TRUE(fleet.execute("reboot sim-octrel-1", 0).ok);
  EXPECT_FALSE(fleet.find("sim-octrel-1")->online(1));
  // Extra spaces and the trailing newline must not become part of a word.
  ASSERT_TRUE(fleet.execute("  remove   sim-octrel-1 \n", 0).ok);
  EXPECT_EQ(fleet.find("sim-octrel-1"), nullptr);
  r = fleet.execute("add octrel", 0);
  EXPECT_EQ(r.device, "sim-octrel-2") << "names are not reused";

  for (const char *bad : {"", "add", "add piano", "set nobody 4 1", "vanish sim-dravel-1 x",
                          "temp sim-dravel-1 1 2", "fault silent@nobody", "dance sim-dravel-1"}) {
    EXPECT_FALSE(fleet.execute(bad, 0).ok) << bad;
  }
}
