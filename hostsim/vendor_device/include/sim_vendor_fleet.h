// The set of simulated devices of the three kinds that `daved-hostsim` runs:
// its command-line flags, its start-up lines and its standard-input commands.
//
//   --sferon N --dravel N --octrel N   that many devices of each kind
//   --all                              one of each plus one device of another maker
//   --fault MODE[@NAME]                a fault mode, on one device or on all (repeatable)
//   --reboot-ms MS                     how long an install or revert keeps a device silent
//   --metering-rate HZ                 metering messages per second of each device
//
// Commands, one per line:
//   set NAME ID VALUE          the device changes a parameter and reports it (type 11)
//   temp NAME STATUS [D A X]   temperature status byte and the three codes (a new status
//                              is reported as a state image, type 9)
//   vanish NAME [MS]           silent everywhere, adverts withdrawn; back after MS or never
//   return NAME                back from vanishing
//   reboot NAME                a power cycle
//   fault MODE[@NAME]          one more fault mode
//   add KIND                   a new device: sferon, dravel or octrel
//   remove NAME                the device leaves the network
//
// The fleet works on the devices' vendor logic; the device model carries the
// answers and reports over its transport and withdraws the adverts of devices
// that are gone or offline.
#pragma once

#include "sim_vendor_device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

struct SimFleetOptions {
  unsigned sferon = 0;
  unsigned dravel = 0;
  unsigned octrel = 0;
  bool all = false;
  std::vector<SimFault> faults;
  std::uint32_t rebootMs = 2000;
  std::uint32_t meteringRateHz = 10;
};

// Reads the fleet's flag at args[i] (and its value), advancing i past it.
// Returns false when args[i] is not one of the fleet's flags; sets `error`
// when it is one but its value is missing or malformed.
bool parseSimFleetFlag(const std::vector<std::string_view> &args, std::size_t &i, SimFleetOptions &options,
                       std::string &error);

// The commands' lines of `daved-hostsim --help`.
const char *simFleetCommandHelp();

// What a command did: a line for the operator, and a report to send when the
// command changed a parameter.
struct SimCommandResult {
  bool ok = false;
  std::string text;
  std::string device;
  std::optional<SimAnswer> report;
};

class SimFleet {
 public:
  explicit SimFleet(const SimFleetOptions &options);

  // The devices in the order they were added. `otherMaker` is set with --all:
  // the model runs one device of another maker beside them.
  const std::vector<std::unique_ptr<SimVendorDevice>> &devices() const { return devices_; }
  bool otherMaker() const { return otherMaker_; }
  SimVendorDevice *find(std::string_view name);

  SimVendorDevice &add(SimKind kind);
  // A device with a configuration of the caller's (the fleet's reboot time and
  // its faults for every device still apply).
  SimVendorDevice &add(SimVendorConfig config);
  bool remove(std::string_view name);
  // Applies a fault to its device, or to every device; false for an unknown name.
  bool applyFault(const SimFault &fault);

  // "sim-sferon-1 sferon 10.10.1.11 3.9": name, kind, address, firmware.
  static std::string describe(SimVendorDevice &device, std::uint64_t nowMs);

  SimCommandResult execute(std::string_view line, std::uint64_t nowMs);

 private:
  std::uint32_t rebootMs_;
  bool otherMaker_ = false;
  unsigned added_[4] = {0, 0, 0, 0};
  std::vector<SimFault> pendingAll_;
  std::vector<std::unique_ptr<SimVendorDevice>> devices_;
};

}  // namespace hostsim
