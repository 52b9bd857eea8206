// The simulated devices' adverts: a number of devices of the three kinds
// (taken in turn), each with an address of its own on every network of the
// host, published by a multicast DNS responder in the peer namespace (each
// answering ARCP on its own address there), where
// they reach the host across the simulated links as from other machines.
// With the ConMon server stand-in running, every device registers with it,
// answers what the host sends it and sends metering to subscribers, and the
// host's own device (what control messages without a target reach) keeps a
// journal as theirs.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "command_lines.h"
#include "multicast_dns_responder.h"
#include "sim_device.h"
#include "sim_device_conmon.h"
#include "sim_vendor_fleet.h"
#include "stand_ins.h"

extern char **environ;

namespace daved_hostsim {

namespace {

struct DevicesOptions {
  unsigned long count = 3;
  SimMeteringSettings metering;
  bool numbered = false;  // --device-count given: numbered devices in turn
  hostsim::SimFleetOptions fleet;
  arcp_responder::Faults arcp_faults;
  std::vector<std::pair<std::string, std::string>> arcp_profiles;  // profile, device name ("" for all)
  std::string control_path;  // --control: the Unix socket of the command channel
};

// Commands of the command channel beside the fleet's own.
constexpr const char *kChannelCommandHelp =
    "  levels NAME P1 [P2 ...]    steady metering peak codes per channel (none: moving levels again)\n"
    "  firmware NAME MAJOR.MINOR  the device runs that firmware version from now on\n"
    "  manager                    the links of the ConMon manager's current configuration:\n"
    "                             'manager LINK ...', or 'manager (none)'\n"
    "  journal NAME [FROM]        the vendor messages the device received, from entry FROM (0):\n"
    "                             'journal NAME COUNT', then 'INDEX AT_MS TYPE HEX' lines (the\n"
    "                             last 10000 are kept; indices go on counting); 'journal\n"
    "                             daved-host': what reached the host's own device (control\n"
    "                             messages with no target or the host's name)\n"
    "  clients                    the ConMon server's client connections: 'clients COUNT', then\n"
    "                             'PROCESS NAME REGISTRATIONS SUBSCRIPTIONS' lines, the lists\n"
    "                             as TYPE/DIRECTION/PORT and TYPE/DEVICE/PORT joined by ',' ('-': none)\n"
    "  help                       these lines\n"
    "Every line gets an answer, of one line or more, ended by an empty line.\n";

// What --help and `help` say of the commands.
const std::string &command_help() {
  static const std::string text =
      std::string(
          "Commands of the simulated devices, one per line on standard input and on the command\n"
          "channel (--control), each answered where it came from:\n") +
      hostsim::simFleetCommandHelp() + kChannelCommandHelp;
  return text;
}

// The commands' names, in the order the help lists them: each line of the
// help that names one starts with two spaces and the name.
const std::vector<std::string> &command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::istringstream in(command_help());
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
        out.push_back(line.substr(2, line.find(' ', 2) - 2));
      }
    }
    return out;
  }();
  return names;
}

// The end of the error for a line that is no command: what the commands are.
std::string the_commands() {
  std::string out = "; the commands: ";
  for (const std::string &name : command_names()) {
    out += name + (&name == &command_names().back() ? "" : ", ");
  }
  return out + " (help: what each takes)";
}

// A journal's FROM: a decimal index, nothing else.
bool parse_index(const std::string &text, size_t *out) {
  const char *end = text.data() + text.size();
  const auto [stop, problem] = std::from_chars(text.data(), end, *out);
  return !text.empty() && problem == std::errc() && stop == end;
}

// A text from a client, safe on one line of the channel: spaces and controls become '?'.
std::string one_word(const std::string &text) {
  std::string out = text.empty() ? "-" : text;
  for (char &c : out) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) {
    if (!out.empty()) {
      out += ',';
    }
    out += one_word(item);
  }
  return out.empty() ? "-" : out;
}

// The answer to 'clients'.
std::string describe_connections(const hostsim::FakeConmonServer &server) {
  const auto connections = server.connections();
  std::string out = "clients " + std::to_string(connections.size());
  for (const auto &c : connections) {
    char process[16];
    std::snprintf(process, sizeof process, "0x%04x", c.instance.process_id);
    out += "\n" + std::string(process) + " " + one_word(c.name) + " " + joined(c.registrations) + " " +
           joined(c.subscriptions);
  }
  return out;
}

// The answer to 'journal NAME FROM'.
std::string describe_journal(const std::string &name, const hostsim::SimJournal &kept, size_t from) {
  const std::deque<hostsim::SimReceived> &journal = kept.entries();
  const size_t dropped = kept.dropped();
  const size_t end = dropped + journal.size();
  from = std::max(from, dropped);
  std::string out = "journal " + name + " " + std::to_string(end > from ? end - from : 0);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = from; i < end; ++i) {
    const hostsim::SimReceived &r = journal[i - dropped];
    char head[64];
    std::snprintf(head, sizeof head, "\n%zu %llu 0x%04x ", i, static_cast<unsigned long long>(r.atMs),
                  r.type);
    out += head;
    for (std::uint8_t b : r.bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The ConMon head of a control message, before its body.
constexpr size_t kConmonHead = 24;

// Reads "MAJOR.MINOR" (each 0-255).
bool parse_version(const std::string &text, hostsim::SimVersion &out) {
  unsigned major = 0, minor = 0;
  char dot = 0, rest = 0;
  std::istringstream in(text);
  if (!(in >> major >> dot >> minor) || dot != '.' || major > 255 || minor > 255 || (in >> rest)) {
    return false;
  }
  out = {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
  return true;
}

// The channel and label queries whose answers come in pages.
constexpr uint16_t kPagedOpcodes[] = {0x2000, 0x2010, 0x2400};

// The ARCP fault modes by name, for --arcp-fault.
bool apply_arcp_fault(const std::string &mode, arcp_responder::Faults &f) {
  if (mode == "drop-all") {
    f.drop_all = true;
  } else if (mode == "late") {
    f.delay_ms = 500;
  } else if (mode == "other-port") {
    f.from_other_port = true;
  } else if (mode == "wrong-seqnum") {
    f.wrong_seqnum = true;
  } else if (mode == "status-zero") {
    f.status_zero = true;
  } else if (mode == "size-above") {
    f.size_above_datagram = true;
  } else if (mode == "short") {
    f.short_datagram = true;
  } else if (mode == "duplicate") {
    f.duplicates = 1;
  } else if (mode == "small-pages") {
    for (uint16_t opcode : kPagedOpcodes) {
      f.page_entries_for_opcode[opcode] = 1;
    }
  } else if (mode == "empty-page") {
    for (uint16_t opcode : kPagedOpcodes) {
      f.empty_pages_for_opcode[opcode] = 1;
    }
  } else {
    return false;
  }
  return true;
}

// Runs a program (no shell) and waits for it; true when it exits with 0.
bool run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Interface indexes inside the peer namespace, looked up on a thread of its own.
std::vector<uint32_t> peer_indexes(int peer_fd, const std::vector<std::string> &names) {
  std::vector<uint32_t> out(names.size(), 0);
  std::thread([&] {
    if (setns(peer_fd, CLONE_NEWNET) == 0) {
      for (size_t i = 0; i < names.size(); ++i) {
        out[i] = if_nametoindex(names[i].c_str());
      }
    }
  }).join();
  return out;
}

// The running devices: their adverts, their vendor logic and the commands
// read from standard input. A device's adverts are withdrawn while it is
// offline (vanished, rebooting) and published again when it is back.
class RunningDevices : public Running {
 public:
  RunningDevices(int peer_fd, const hostsim::SimFleetOptions &fleet_options)
      : fleet_(without_counts(fleet_options)), epoch_(std::chrono::steady_clock::now()) {
    MulticastDnsResponderOptions opt;
    opt.netns_fd = peer_fd;
    responder_ = std::make_unique<MulticastDnsResponder>(opt);
    adverts_ = std::make_unique<SimDeviceAdverts>(*responder_);
    arcp_ = std::make_unique<SimDeviceArcp>(peer_fd);
  }
  bool start() { return responder_->start(); }
  // Devices added from here on speak ConMon through the server.
  void start_conmon(hostsim::FakeConmonServer &server, int peer_fd, const SimMeteringSettings &metering) {
    SimDeviceConmon::Settings s;
    s.netns_fd = peer_fd;
    s.now_ms = [this] { return now_ms(); };
    s.metering = metering;
    conmon_ = std::make_unique<SimDeviceConmon>(server, mutex_, s);
    server_ = &server;
    metering_ = metering;
    // The host's own device: what reaches it is journalled as a device's is.
    server.set_host_handler([this](const std::vector<uint8_t> &message) {
      std::lock_guard<std::mutex> lock(mutex_);
      journal_to_host(message);
    });
  }
  hostsim::SimFleet &fleet() { return fleet_; }

  // Adds a device (its vendor logic, when it has one, already in the fleet)
  // and publishes it.
  void add(SimDevice d) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_arcp(d);
    open_conmon(d);
    adverts_->publish(d);
    published_.insert(d.name);
    devices_.push_back(std::move(d));
  }

  // The command channel: a Unix stream socket at path taking the same line
  // commands as standard input, each answered on its own connection.
  bool open_channel(const std::string &path, std::string *error) { return lines_.open(path, error); }

  // Reads commands until stopped; standard input at its end stops nothing else.
  void start_commands() {
    commands_ = std::thread([this] { command_loop(); });
  }

  ~RunningDevices() override {
    if (server_ != nullptr) {
      server_->set_host_handler({});
    }
    stop_ = true;
    if (commands_.joinable()) {
      commands_.join();
    }
    conmon_.reset();
    adverts_.reset();
    responder_->stop();
    arcp_.reset();
  }

 private:
  static hostsim::SimFleetOptions without_counts(hostsim::SimFleetOptions o) {
    o.sferon = o.dravel = o.octrel = 0;
    o.all = false;
    o.faults.clear();
    return o;
  }

  // A control message that reached the host's own device; with the lock held.
  void journal_to_host(const std::vector<uint8_t> &message) {
    if (message.size() < kConmonHead) {
      return;
    }
    hostsim::SimVendorId vendor;
    std::copy(message.begin() + 16, message.begin() + kConmonHead, vendor.begin());
    host_journal_.record(vendor, message.data() + kConmonHead, message.size() - kConmonHead, now_ms());
  }

  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_)
            .count());
  }

  void command_loop() {
    while (!stop_) {
      lines_.serve(100, [this](const std::string &line) { return execute(line); });
      follow_online_states();
    }
  }

  // `manager`: what the manager stand-in applied last; nothing for another line.
  std::optional<std::string> manager_configuration(const std::string &line) const {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    if (verb != "manager") {
      return std::nullopt;
    }
    if (in >> rest) {
      return std::string("error: usage: manager");
    }
    std::lock_guard<std::mutex> lock(host_->daved_links_mutex);
    if (!host_->manager_running) {
      return std::string("error: no ConMon manager runs");
    }
    std::string answer = "manager";
    for (const std::string &link : host_->manager_links) {
      answer += " " + link;
    }
    return host_->manager_links.empty() ? answer + " (none)" : answer;
  }

  // The commands of the channel that the fleet does not know; nothing when
  // the line is none of them.
  std::optional<std::string> execute_channel_command(const std::string &line) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    if (verb == "clients") {
      return server_ != nullptr ? describe_connections(*server_)
                                : std::string("error: no ConMon server runs");
    }
    if (verb != "levels" && verb != "firmware" && verb != "journal") {
      return std::nullopt;
    }
    if (verb == "journal") {
      std::string from_text, more;
      size_t from = 0;
      if (name.empty() || ((in >> from_text) && !parse_index(from_text, &from)) || (in >> more)) {
        return std::string("error: usage: journal NAME [FROM], FROM an entry's index (0, 1, ...)");
      }
      // Indices count every message of the run; the oldest ones are no longer kept.
      if (server_ != nullptr && name == server_->device_name()) {
        return describe_journal(name, host_journal_, from);
      }
      if (const hostsim::SimVendorDevice *v = fleet_.find(name)) {
        return describe_journal(name, v->journal(), from);
      }
      return "error: no device named '" + name + "'";
    }
    hostsim::SimVendorDevice *v = fleet_.find(name);
    if (v == nullptr) {
      return "error: no device named '" + name + "'";
    }
    if (verb == "levels") {
      if (!conmon_) {
        return std::string("error: no ConMon server runs, so no metering");
      }
      SimMeteringSettings m = metering_;
      for (unsigned code; in >> code;) {
        if (code > 255) {
          return std::string("error: a peak code is 0 to 255");
        }
        m.levels.push_back(static_cast<uint8_t>(code));
      }
      if (!in.eof()) {
        return std::string("error: usage: levels NAME P1 [P2 ...]");
      }
      conmon_->set_metering(name, m);
      return "levels " + name + (m.levels.empty() ? " moving" : " steady");
    }
    std::string text;
    hostsim::SimVersion version;
    if (!(in >> text) || !parse_version(text, version)) {
      return std::string("error: usage: firmware NAME MAJOR.MINOR");
    }
    v->setFirmware(version);
    return "firmware " + name + " " + text;
  }

  // Runs one command line and returns its answer, one line or more; a line
  // that is no command is answered with an error naming the commands.
  std::string execute(const std::string &line) {
    std::string verb;
    std::istringstream(line) >> verb;
    if (verb.empty()) {
      return "error: an empty line" + the_commands();
    }
    if (verb == "help") {
      return command_help().substr(0, command_help().size() - 1);
    }
    const std::vector<std::string> &names = command_names();
    if (std::find(names.begin(), names.end(), verb) == names.end()) {
      return "error: unknown command '" + one_word(verb) + "'" + the_commands();
    }
    if (std::optional<std::string> answer = manager_configuration(line)) {
      return *answer;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::optional<std::string> answer = execute_channel_command(line)) {
      return *answer;
    }
    hostsim::SimCommandResult r = fleet_.execute(line, now_ms());
    if (r.ok && verb == "add") {
      hostsim::SimVendorDevice *v = fleet_.find(r.device);
      SimDevice d = device_record(*v, next_index_++);
      r.text = "added " + hostsim::SimFleet::describe(*v, now_ms());
      open_arcp(d);
      open_conmon(d);
      adverts_->publish(d);
      published_.insert(d.name);
      devices_.push_back(std::move(d));
    } else if (r.ok && verb == "remove") {
      adverts_->withdraw(r.device);
      arcp_->stop(r.device);
      if (conmon_) {
        conmon_->remove(r.device);
      }
      published_.erase(r.device);
      std::erase_if(devices_, [&](const SimDevice &d) { return d.name == r.device; });
    }
    if (r.ok && r.report) {
      if (conmon_) {
        conmon_->send(r.device, *r.report);
      } else {
        r.text += " (not reported: no ConMon server runs)";
      }
    }
    return std::string(r.ok ? "" : "error: ") + r.text;
  }

  void follow_online_states() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = now_ms();
    for (const SimDevice &d : devices_) {
      if (d.vendor_protocol == nullptr) {
        continue;
      }
      const bool online = d.vendor_protocol->online(now);
      const bool published = published_.count(d.name) != 0;
      if (published && !online) {
        adverts_->withdraw(d.name);
        published_.erase(d.name);
      } else if (!published && online) {
        adverts_->publish(d);
        published_.insert(d.name);
      }
    }
  }

 public:
  // The record of a device of the fleet: its adverts on every network of the
  // host, with an address of its own on each.
  SimDevice device_record(hostsim::SimVendorDevice &vendor, unsigned index) {
    SimDevice d = SimDevice::numbered(static_cast<int>(index + 1), static_cast<int>(vendor.kind()));
    d.name = vendor.name();
    d.vendor_protocol = &vendor;
    d.channels = vendor.channelCount();
    place(d, index);
    return d;
  }

  // Addresses: hosts .3 to .252 of each network; past that the bridge's
  // address stands in.
  void place(SimDevice &d, unsigned index) {
    d.networks.clear();
    for (size_t n = 0; n < networks_.size(); ++n) {
      d.networks.push_back({networks_[n].ifindex,
                            index < 250 ? networks_[n].prefix + std::to_string(3 + index) : std::string()});
    }
    if (d.vendor_protocol != nullptr && !d.networks.empty() && !d.networks[0].address.empty()) {
      std::array<uint8_t, 4> a{};
      if (inet_pton(AF_INET, d.networks[0].address.c_str(), a.data()) == 1) {
        d.vendor_protocol->setIpAddress(a);
      }
    }
  }

  // The device's ARCP port on its own address of each network (given to the
  // bridge in the peer namespace); called with the lock held.
  void open_arcp(const SimDevice &device) {
    SimDevice d = device;
    for (const auto &[profile, name] : arcp_profiles_) {
      if (name.empty() || name == d.name) {
        d.arcp_profile = profile;
      }
    }
    for (size_t n = 0; n < d.networks.size() && n < networks_.size(); ++n) {
      if (!d.networks[n].address.empty()) {
        run({"nsenter", "--net=" + peer_path_, "ip", "addr", "add", d.networks[n].address + "/24", "dev",
             networks_[n].bridge});
      }
    }
    std::string error;
    if (!arcp_->start(d, &error)) {
      std::printf("daved-hostsim: error: the ARCP port of %s: %s\n", d.name.c_str(), error.c_str());
      return;
    }
    for (arcp_responder::ArcpResponder *port : arcp_->responders(d.name)) {
      port->set_faults(arcp_faults_);
    }
  }

  // The device's ConMon side, when the server runs; called with the lock held.
  void open_conmon(const SimDevice &d) {
    std::string error;
    if (conmon_ && !conmon_->add(d, &error)) {
      std::printf("daved-hostsim: error: the ConMon side of %s: %s\n", d.name.c_str(), error.c_str());
    }
  }

  struct Network {
    uint32_t ifindex;
    std::string prefix;  // "10.10.0."
    std::string bridge;  // in the peer namespace
  };
  std::vector<Network> networks_;
  std::string peer_path_;  // the peer namespace, for nsenter
  arcp_responder::Faults arcp_faults_;
  std::vector<std::pair<std::string, std::string>> arcp_profiles_;
  unsigned next_index_ = 0;
  const HostContext *host_ = nullptr;  // lives as long as every stand-in

 private:
  hostsim::SimFleet fleet_;
  std::chrono::steady_clock::time_point epoch_;
  std::unique_ptr<MulticastDnsResponder> responder_;
  std::unique_ptr<SimDeviceAdverts> adverts_;
  std::unique_ptr<SimDeviceArcp> arcp_;
  std::mutex mutex_;  // guards the fleet, the records and the adverts
  std::unique_ptr<SimDeviceConmon> conmon_;
  hostsim::FakeConmonServer *server_ = nullptr;  // outlives the devices
  // What reached the host's own device, as a device's journal keeps it.
  hostsim::SimJournal host_journal_;
  std::vector<SimDevice> devices_;
  std::set<std::string> published_;
  SimMeteringSettings metering_;  // of every device, with no steady levels
  CommandLines lines_;            // standard input and the command channel, on the command thread only
  std::atomic<bool> stop_{false};
  std::thread commands_;
};

// Outside a private namespace the devices would advertise on the host's real
// network, so they stay off.
class NothingRunning : public Running {};

// One of the fleet's options (--sferon, --fault, ...), read by the fleet's
// own flag parser; giving it starts the devices.
Option fleet_option(const std::shared_ptr<DevicesOptions> &options, const char *flag, const char *argument,
                    const char *help) {
  return {flag, argument, help,
          [options, flag](const char *v) {
            std::vector<std::string_view> args{flag};
            if (v != nullptr) {
              args.emplace_back(v);
            }
            size_t i = 0;
            std::string error;
            hostsim::parseSimFleetFlag(args, i, options->fleet, error);
            const std::string prefix = std::string(flag) + ": ";
            return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
          },
          true};
}

}  // namespace

StandIn devices_stand_in() {
  auto options = std::make_shared<DevicesOptions>();
  StandIn s;
  s.name = "simulated devices";
  s.flag = "--devices";
  s.help =
      "simulated devices of the three kinds, advertised on the simulated networks; alone or with --all:"
      " sim-sferon-1, sim-dravel-1, sim-octrel-1 and one device of another maker";
  s.in_all = true;
  s.options = {
      {"--device-count", "N",
       "instead: N numbered devices of the three kinds in turn (sferon-01, dravel-02, ...; 22, 100, 250...)",
       [options](const char *v) {
         if (!parse_number(v, 1, 250, &options->count)) {
           return std::string("expects a number from 1 to 250");
         }
         options->numbered = true;
         return std::string();
       }},
      fleet_option(options, "--sferon", "N", "N simulated Sferon microphones (sim-sferon-1, ...)"),
      fleet_option(options, "--dravel", "N", "N simulated Dravel microphones"),
      fleet_option(options, "--octrel", "N", "N simulated Octrel preamplifiers"),
      fleet_option(
          options, "--fault", "MODE[@NAME]",
          "fault mode of one device or all (repeatable): silent, late:MS, stale-seq, short, oversize,"
          " head-size, wrong-status, wrong-type, unknown-type, reject-block:K, refuse-start,"
          " refuse-revert, vanish-at-block:K[:BACK_MS]"),
      fleet_option(options, "--reboot-ms", "MS",
                   "how long a firmware install or revert keeps a device silent (2000)"),
      fleet_option(options, "--metering-rate", "HZ",
                   "metering messages per second of each device (10, up to 10000) while a client subscribes"),
      {"--metering-format", "1|3", "format of the devices' metering bodies (default 1)",
       [options](const char *v) {
         unsigned long format = 0;
         if (!parse_number(v, 1, 3, &format) || format == 2) {
           return std::string("expects 1 or 3");
         }
         options->metering.format = static_cast<uint8_t>(format);
         return std::string();
       },
       true},
      {"--metering-counts-past-body", nullptr,
       "fault: every metering body's peak count says four more peaks than it holds",
       [options](const char *) {
         options->metering.counts_past_body = true;
         return std::string();
       },
       true},
      {"--arcp-profile", "PROFILE[@NAME]",
       "the ARCP side of one device or all (repeatable): receive (receive channels and flows), media-av"
       " (audio and video media resources); both answer templates, error reports and property changes",
       [options](const char *v) {
         const std::string text = v;
         const size_t at = text.find('@');
         const std::string profile = text.substr(0, at);
         if (profile != "receive" && profile != "media-av") {
           return std::string("expects receive or media-av");
         }
         options->arcp_profiles.emplace_back(profile,
                                             at == std::string::npos ? std::string() : text.substr(at + 1));
         return std::string();
       }},
      {"--control", "PATH",
       "also take the commands on a Unix stream socket at PATH, one answer per command line on its"
       " connection, each ending with an empty line; a socket left at PATH that nobody listens on is"
       " replaced, anything else there is refused and left as it is",
       [options](const char *v) {
         // Checked before anything starts; taken once the devices start.
         bool stale = false;
         if (const std::string why = CommandLines::path_problem(v, &stale); !why.empty()) {
           return std::string(v) + ": " + why;
         }
         options->control_path = v;
         return std::string();
       },
       true},
      {"--arcp-fault", "MODE",
       "every device's ARCP port misbehaves (repeatable): drop-all, late, other-port, wrong-seqnum, "
       "status-zero,"
       " size-above, short, duplicate, small-pages (one channel or label per page), empty-page (the"
       " first page of each channel or label query brings nothing)",
       [options](const char *v) {
         if (!apply_arcp_fault(v, options->arcp_faults)) {
           return std::string(
               "expects drop-all, late, other-port, wrong-seqnum, status-zero, size-above, short, "
               "duplicate, small-pages or empty-page");
         }
         return std::string();
       }},
  };
  s.more_help = command_help().c_str();
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    if (!host.network.simulated()) {
      std::printf("daved-hostsim: simulated devices need a private network namespace; none advertised\n");
      std::fflush(stdout);
      return std::make_unique<NothingRunning>();
    }
    const int peer = host.network.peer_netns_fd();
    const std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer);
    const auto &plan = hostsim::sim_network_plan();
    std::vector<std::string> bridges;
    std::vector<std::string> prefixes;
    for (unsigned n = 0; n < host.networks && n < plan.size(); ++n) {
      // The responder answers from the bridge, which needs an address of its own there.
      const std::string prefix = plan[n].cidr.substr(0, plan[n].cidr.rfind('.') + 1);
      if (!run({"nsenter", "--net=" + ns, "ip", "addr", "add", prefix + "2/24", "dev", plan[n].bridge})) {
        *error = "cannot give " + plan[n].bridge + " an address in the peer namespace";
        return nullptr;
      }
      bridges.push_back(plan[n].bridge);
      prefixes.push_back(prefix);
    }
    const std::vector<uint32_t> indexes = peer_indexes(peer, bridges);
    auto running = std::make_unique<RunningDevices>(peer, options->fleet);
    // Before any device shows itself: a path that cannot be taken stops the start.
    if (!options->control_path.empty() && !running->open_channel(options->control_path, error)) {
      return nullptr;
    }
    running->host_ = &host;
    for (size_t n = 0; n < bridges.size(); ++n) {
      running->networks_.push_back({indexes[n], prefixes[n], bridges[n]});
    }
    running->peer_path_ = ns;
    running->arcp_faults_ = options->arcp_faults;
    running->arcp_profiles_ = options->arcp_profiles;
    if (!running->start()) {
      *error = "the multicast DNS responder did not start";
      return nullptr;
    }
    if (host.conmon_server != nullptr) {
      SimMeteringSettings metering = options->metering;
      metering.rate_hz = options->fleet.meteringRateHz;
      running->start_conmon(*host.conmon_server, peer, metering);
    }
    hostsim::SimFleet &fleet = running->fleet();
    std::vector<SimDevice> records;
    const hostsim::SimFleetOptions &f = options->fleet;
    if (options->numbered) {
      unsigned per_kind[4] = {0, 0, 0, 0};
      for (unsigned long i = 0; i < options->count; ++i) {
        const int kind = static_cast<int>(i % 3) + 1;
        SimDevice d = SimDevice::numbered(static_cast<int>(i + 1), kind);
        auto config = hostsim::simDefaultConfig(static_cast<hostsim::SimKind>(kind), ++per_kind[kind]);
        config.name = d.name;
        d.vendor_protocol = &fleet.add(config);
        d.channels = d.vendor_protocol->channelCount();
        running->place(d, running->next_index_++);
        records.push_back(std::move(d));
      }
    } else {
      const bool one_of_each = f.sferon + f.dravel + f.octrel == 0;
      const unsigned counts[3] = {one_of_each ? 1 : f.sferon, one_of_each ? 1 : f.dravel,
                                  one_of_each ? 1 : f.octrel};
      for (int kind = 1; kind <= 3; ++kind) {
        for (unsigned i = 0; i < counts[kind - 1]; ++i) {
          records.push_back(
              running->device_record(fleet.add(static_cast<hostsim::SimKind>(kind)), running->next_index_++));
        }
      }
      if (one_of_each) {
        SimDevice other = SimDevice::numbered(static_cast<int>(running->next_index_ + 1), 1);
        other.name = "sim-other-1";
        other.manufacturer = other.vendor = "OtherMkr";
        other.subtypes = {"OtherMkr"};
        running->place(other, running->next_index_++);
        records.push_back(std::move(other));
      }
    }
    for (const hostsim::SimFault &fault : f.faults) {
      if (!fleet.applyFault(fault)) {
        *error = "--fault: no device named " + fault.device;
        return nullptr;
      }
    }
    for (SimDevice &d : records) {
      const std::string address = d.networks.empty() ? std::string("-") : d.networks[0].address;
      if (d.vendor_protocol != nullptr) {
        std::printf("daved-hostsim: device %s\n", hostsim::SimFleet::describe(*d.vendor_protocol, 0).c_str());
      } else {
        std::printf("daved-hostsim: device %s other-maker %s -\n", d.name.c_str(), address.c_str());
      }
      running->add(std::move(d));
    }
    std::printf(
        "daved-hostsim: %zu simulated devices advertised, with their ARCP ports%s, on %zu network(s)\n",
        records.size(), host.conmon_server != nullptr ? " and ConMon" : "", bridges.size());
    std::fflush(stdout);
    running->start_commands();
    return running;
  };
  return s;
}

}  // namespace daved_hostsim
