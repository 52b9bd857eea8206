// How daved-hostsim runs its stand-ins. Each stand-in is one entry: the flag
// that selects it, its own options, and a function that starts it on the
// simulated host. Adding a stand-in is a file of its own with one such entry
// and one line in the table of main.cpp.
#pragma once

#include "sim_network.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {
class FakeConmonServer;
}

namespace daved_hostsim {

// What every stand-in may use of the simulated host.
struct HostContext {
  const hostsim::SimNetwork &network;
  unsigned networks = 1;  // Daved networks in use: 1, or 2 for a redundant host
  // The ConMon server, once its stand-in runs (it starts before the devices,
  // which register with it); null without one.
  mutable hostsim::FakeConmonServer *conmon_server = nullptr;
  // Called, under the mutex, with the links of each configuration the
  // manager makes current: the ConMon server's stand-in reports them as its
  // networks. Set while the server runs.
  mutable std::function<void(const std::vector<std::string> &links)> daved_links_changed;
  // The links of the manager's current configuration, kept by its stand-in
  // while it runs (for the command channel's `manager`); under the mutex.
  mutable bool manager_running = false;
  mutable std::vector<std::string> manager_links;
  mutable std::mutex daved_links_mutex;
};

// One command-line option. `argument` names its value ("PORT"), or is null
// for a plain flag; `apply` gets the value (null for a flag) and returns an
// error text, empty when the value was taken.
struct Option {
  const char *name;  // "--manager-port"
  const char *argument;
  const char *help;
  std::function<std::string(const char *value)> apply;
  // Giving the option also starts its stand-in.
  bool selects = false;
};

// A running stand-in; destroying it stops it.
class Running {
 public:
  virtual ~Running() = default;
};

struct StandIn {
  const char *name;  // shown in messages: "ConMon manager"
  const char *flag;  // selects it: "--manager"
  const char *help;
  bool in_all;  // started by --all
  std::vector<Option> options;
  // More lines of --help after the options (null: none).
  const char *more_help = nullptr;
  // Starts it, or returns null with the reason in *error.
  std::function<std::unique_ptr<Running>(const HostContext &, std::string *error)> start;
};

// Parses a decimal number in [min, max]; false for anything else.
bool parse_number(const char *text, unsigned long min, unsigned long max, unsigned long *out);
// The same for an option's apply: an error text naming the range, empty when taken.
std::string number_option(const char *value, unsigned long min, unsigned long max, unsigned long *out);

StandIn manager_stand_in();
StandIn devices_stand_in();
StandIn sap_stand_in();
StandIn conmon_server_stand_in();

}  // namespace daved_hostsim
