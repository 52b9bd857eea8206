/*
 * Keeps a set of simulated devices that is built from command-line flags and then changed by text
 * commands. parseSimFleetFlag fills the options one flag at a time, and the constructor turns them
 * into devices first and faults second. execute splits a command into words, acts on the device it
 * names and returns a reply, with a report to pass on when the command produced one. Both routes
 * create devices through the same add, which hands each one the shared reboot time and the stored
 * fleet-wide faults. Names are the lookup key throughout, and the caller supplies the clock.
 */
#include "sim_vendor_fleet.h"

#include <algorithm>
#include <charconv>

namespace hostsim {

namespace {

// The whole text must be decimal digits: a sign, a blank or a trailing letter fails, as "12x"
// stops at the x. The range is checked in 64 bits before the cast, so "256" with a max of 255 is
// refused instead of wrapping to 0.
template <typename T>
std::optional<T> number(std::string_view text, T max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

// The words are views into line, so they last only as long as the caller's text. Runs of blanks
// and trailing blanks produce no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

std::optional<SimKind> kindNamed(std::string_view word) {
  for (SimKind k : {SimKind::Sferon, SimKind::Dravel, SimKind::Octrel}) {
    if (word == simKindName(k)) {
      return k;
    }
  }
  return std::nullopt;
}

SimCommandResult failed(std::string text) {
  return {false, std::move(text), {}, std::nullopt};
}

}  // namespace

// True means the flag was recognised, not that its value was good, so the caller must also look at
// error, which is not cleared here. On false, i and the options are untouched. args[i] must exist.
bool parseSimFleetFlag(const std::vector<std::string_view> &args, std::size_t &i, SimFleetOptions &options,
                       std::string &error) {
  const std::string_view flag = args[i];
  auto value = [&]() -> std::optional<std::string_view> {
    if (i + 1 >= args.size()) {
      error = std::string(flag) + " needs a value";
      return std::nullopt;
    }
    // Leaves i on the value; the final increment then steps past it. A flag at 2 has its value at
    // 3, and the caller resumes at 4.
    return args[++i];
  };
  auto count = [&](unsigned &into, unsigned max) {
    if (const auto v = value()) {
      if (const auto n = number<unsigned>(*v, max)) {
        into = *n;
      } else {
        error = std::string(flag) + ": not a count up to " + std::to_string(max) + ": " + std::string(*v);
      }
    }
  };
  if (flag == "--sferon") {
    count(options.sferon, 250);
  } else if (flag == "--dravel") {
    count(options.dravel, 250);
  } else if (flag == "--octrel") {
    count(options.octrel, 250);
  } else if (flag == "--all") {
    options.all = true;
  } else if (flag == "--fault") {
    if (const auto v = value()) {
      if (const auto fault = parseSimFault(*v)) {
        options.faults.push_back(*fault);
      } else {
        error = "--fault: not a fault mode: " + std::string(*v);
      }
    }
  } else if (flag == "--reboot-ms") {
    if (const auto v = value()) {
      if (const auto n = number<std::uint32_t>(*v, 600000)) {
        options.rebootMs = *n;
      } else {
        error = "--reboot-ms: not a time in ms up to 600000: " + std::string(*v);
      }
    }
  } else if (flag == "--metering-rate") {
    if (const auto v = value()) {
      const auto n = number<std::uint32_t>(*v, 10000);
      // number checks only the upper bound, so zero is refused here.
      if (n && *n > 0) {
        options.meteringRateHz = *n;
      } else {
        error = "--metering-rate: not a rate of 1 to 10000 per second: " + std::string(*v);
      }
    }
  } else {
    return false;
  }
  ++i;
  return true;
}

const char *simFleetCommandHelp() {
  return "  set NAME ID VALUE          the device changes a parameter and reports it\n"
         "  temp NAME STATUS [D A X]   temperature status byte and codes (0.5 degree steps);\n"
         "                             a new status is reported (state image)\n"
         "  vanish NAME [MS]           silent everywhere, adverts withdrawn; back after MS, or never\n"
         "  return NAME                back from vanishing\n"
         "  reboot NAME                a power cycle\n"
         "  fault MODE[@NAME]          one more fault mode\n"
         "  add KIND                   a new device: sferon, dravel or octrel\n"
         "  remove NAME                the device leaves the network\n";
}

SimFleet::SimFleet(const SimFleetOptions &options) : rebootMs_(options.rebootMs) {
  unsigned sferon = options.sferon, dravel = options.dravel, octrel = options.octrel;
  // Explicit counts win over --all: "--all --dravel 2" gives two devices, not one of each kind.
  if (options.all && sferon + dravel + octrel == 0) {
    sferon = dravel = octrel = 1;
    otherMaker_ = true;
  }
  for (unsigned i = 0; i < sferon; ++i) {
    add(SimKind::Sferon);
  }
  for (unsigned i = 0; i < dravel; ++i) {
    add(SimKind::Dravel);
  }
  for (unsigned i = 0; i < octrel; ++i) {
    add(SimKind::Octrel);
  }
  // Runs after the devices exist, because a fault that names a device has to find it.
  for (const auto &f : options.faults) {
    applyFault(f);
  }
}

// The pointer is borrowed. It survives later adds, since the vector holds owning pointers, but not
// the removal of that device.
SimVendorDevice *SimFleet::find(std::string_view name) {
  const auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const auto &d) { return d->name() == name; });
  return it != devices_.end() ? it->get() : nullptr;
}

SimVendorDevice &SimFleet::add(SimKind kind) {
  // The per-kind number only goes up; remove does not lower it. After adding 1 and 2 and removing
  // 2, the next device is numbered 3.
  return add(simDefaultConfig(kind, ++added_[static_cast<int>(kind)]));
}

SimVendorDevice &SimFleet::add(SimVendorConfig config) {
  config.rebootMs = rebootMs_;
  devices_.push_back(std::make_unique<SimVendorDevice>(std::move(config)));
  // Replays earlier fleet-wide faults, so a late device behaves like the ones already present.
  for (const auto &f : pendingAll_) {
    devices_.back()->faults().apply(f);
  }
  return *devices_.back();
}

bool SimFleet::remove(std::string_view name) {
  const auto before = devices_.size();
  std::erase_if(devices_, [&](const auto &d) { return d->name() == name; });
  return devices_.size() != before;
}

// An empty device name means all devices, including future ones. A fault for one device is not
// stored, so a later device with the same name does not inherit it. False means the named device
// was not found.
bool SimFleet::applyFault(const SimFault &fault) {
  if (fault.device.empty()) {
    pendingAll_.push_back(fault);
    for (auto &d : devices_) {
      d->faults().apply(fault);
    }
    return true;
  }
  if (SimVendorDevice *d = find(fault.device)) {
    d->faults().apply(fault);
    return true;
  }
  return false;
}

std::string SimFleet::describe(SimVendorDevice &device, std::uint64_t nowMs) {
  const auto &ip = device.config().facts.ipAddress;
  const SimVersion v = device.firmware(nowMs);
  return device.name() + " " + simKindName(device.kind()) + " " + std::to_string(ip[0]) + "." +
         std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]) + " " +
         std::to_string(v.major) + "." + std::to_string(v.minor);
}

SimCommandResult SimFleet::execute(std::string_view line, std::uint64_t nowMs) {
  const auto w = words(line);
  if (w.empty()) {
    return failed("empty command");
  }
  const std::string_view verb = w[0];
  // add and fault come before the device lookup because their second word is not a plain device
  // name.
  if (verb == "add") {
    const auto kind = w.size() == 2 ? kindNamed(w[1]) : std::nullopt;
    if (!kind) {
      return failed("usage: add sferon|dravel|octrel");
    }
    SimVendorDevice &d = add(*kind);
    return {true, "added " + describe(d, nowMs), d.name(), std::nullopt};
  }
  if (verb == "fault") {
    const auto fault = w.size() == 2 ? parseSimFault(w[1]) : std::nullopt;
    if (!fault || !applyFault(*fault)) {
      return failed("usage: fault MODE[@NAME] with a known device");
    }
    return {true, "fault " + std::string(w[1]), fault->device, std::nullopt};
  }
  if (w.size() < 2) {
    return failed("unknown command or missing device name: " + std::string(line));
  }
  SimVendorDevice *d = find(w[1]);
  if (d == nullptr) {
    return failed("no device named " + std::string(w[1]));
  }
  // A copy, because remove destroys the device before the reply is built.
  const std::string name = d->name();
  if (verb == "set" && w.size() == 4) {
    const auto id = number<std::uint8_t>(w[2], 255);
    const auto value = number<std::uint8_t>(w[3], 255);
    if (!id || !value) {
      return failed("usage: set NAME ID VALUE (bytes)");
    }
    auto report = d->setParameter(*id, *value, nowMs);
    if (!report) {
      return failed(name + " has no parameter " + std::string(w[2]) + " or is offline");
    }
    // The value is read back from the device, not echoed from the command.
    return {true, name + " parameter " + std::string(w[2]) + " = " + std::to_string(d->parameter(*id)), name,
            std::move(report)};
  }
  if (verb == "temp" && (w.size() == 3 || w.size() == 6)) {
    const auto status = number<std::uint8_t>(w[2], 255);
    // Codes used when only STATUS is given, in half degrees: 40, 38 and 35. They replace the
    // device's present codes.
    std::array<std::uint8_t, 3> codes{80, 76, 70};
    bool good = status.has_value();
    for (std::size_t i = 0; good && w.size() == 6 && i < 3; ++i) {
      const auto c = number<std::uint8_t>(w[3 + i], 255);
      good = c.has_value();
      // The 0 is only a filler: a bad code clears good, which ends the loop and fails the command
      // before the codes are used.
      codes[i] = c.value_or(0);
    }
    if (!good) {
      return failed("usage: temp NAME STATUS [DIGITAL ANALOG AUX] (bytes)");
    }
    auto report = d->changeTemperatures(*status, codes, nowMs);
    return {true, name + " temperature status " + std::string(w[2]), name, std::move(report)};
  }
  if (verb == "vanish" && (w.size() == 2 || w.size() == 3)) {
    // Left empty without MS, which means the device stays away until told to return.
    std::optional<std::uint32_t> back;
    if (w.size() == 3) {
      back = number<std::uint32_t>(w[2], 0xFFFFFFFFu);
      if (!back) {
        return failed("usage: vanish NAME [MS]");
      }
    }
    d->vanish(nowMs, back);
    return {true, name + " vanished", name, std::nullopt};
  }
  if (verb == "return" && w.size() == 2) {
    d->comeBack();
    return {true, name + " returned", name, std::nullopt};
  }
  if (verb == "reboot" && w.size() == 2) {
    d->reboot(nowMs);
    return {true, name + " rebooting", name, std::nullopt};
  }
  if (verb == "remove" && w.size() == 2) {
    remove(name);
    return {true, "removed " + name, name, std::nullopt};
  }
  return failed("unknown command or wrong arguments: " + std::string(line));
}

}  // namespace hostsim
