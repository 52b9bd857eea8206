// daved-hostsim: the simulated host. Runs a chosen set of stand-ins for the
// host's Daved services (and, inside a private network namespace, lays out
// the simulated audio network) until SIGINT or SIGTERM.
#include "sim_network.h"
#include "stand_ins.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace daved_hostsim {

// Writes *out only on success, so a caller's default survives a refused text. Base 0 lets strtoul
// read prefixes: "0x10" gives 16 and "010" gives 8. The check on *end refuses trailing characters
// such as "12ab", and the check for '-' is needed because strtoul would otherwise accept "-1" and
// wrap it to a huge unsigned value.
bool parse_number(const char *text, unsigned long min, unsigned long max, unsigned long *out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  // strtoul reports overflow only through errno and never clears it, so an old error left here
  // would make a good number fail.
  errno = 0;
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || *text == '-' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

// An empty result means success. The error text has no subject because run() puts the option's
// name in front of it, as it does for what Option::apply returns.
std::string number_option(const char *value, unsigned long min, unsigned long max, unsigned long *out) {
  if (!parse_number(value, min, max, out)) {
    return "expects a number from " + std::to_string(min) + " to " + std::to_string(max);
  }
  return {};
}

namespace {

// Every stand-in of the program, in the order they start.
std::vector<StandIn> all_stand_ins() {
  // run() indexes its selection flags by position in this list, and the same order decides
  // start-up and, reversed, shutdown.
  return {manager_stand_in(), conmon_server_stand_in(), devices_stand_in(), sap_stand_in()};
}

void print_option(const char *name, const char *argument, const char *help) {
  std::string left = std::string("  ") + name + (argument != nullptr ? std::string(" ") + argument : "");
  std::printf("%-36s %s\n", left.c_str(), help);
}

// "--no-manager" for "--manager".
std::string without_flag(const StandIn &s) {
  return std::string("--no-") + (s.flag + 2);
}

void print_help(const std::vector<StandIn> &stand_ins) {
  std::printf(
      "Usage: daved-hostsim [OPTION]...\n"
      "Runs stand-ins for the host's Daved services until interrupted (SIGINT or SIGTERM).\n"
      "Inside a private network namespace (scripts/netns-run.sh) it first lays out the\n"
      "simulated audio network: links dvd0 (10.10.0.1/24) and dvd1 (10.11.0.1/24), whose\n"
      "far ends sit on one bridge per network in a peer namespace. Outside one it changes\n"
      "no link and offers the host's own Ethernet links.\n\n"
      "General:\n");
  print_option("--help", nullptr, "show this text and exit");
  print_option("--all", nullptr, "run every stand-in marked (all) below");
  print_option("--networks", "1|2", "Daved networks of the host: 1, or 2 for a redundant host (default 1)");
  for (const StandIn &s : stand_ins) {
    std::printf("\n%s:\n", s.name);
    std::string help = std::string(s.help) + (s.in_all ? " (all)" : "");
    print_option(s.flag, nullptr, help.c_str());
    const std::string without = without_flag(s);
    print_option(without.c_str(), nullptr, "leave it out, even with --all or its options given");
    for (const Option &o : s.options) {
      print_option(o.name, o.argument, o.help);
    }
    if (s.more_help != nullptr) {
      std::printf("%s", s.more_help);
    }
  }
}

// Returns the exit status 1, so that callers can report and leave in one statement.
int fail(const std::string &text) {
  std::fprintf(stderr, "daved-hostsim: %s\n", text.c_str());
  return 1;
}

}  // namespace

int run(int argc, char **argv) {
  std::vector<StandIn> stand_ins = all_stand_ins();
  std::vector<bool> selected(stand_ins.size(), false);
  // Kept apart from selected and applied only after parsing, so "--no-manager --all" and "--all
  // --no-manager" give the same result.
  std::vector<bool> left_out(stand_ins.size(), false);
  unsigned long networks = 1;
  bool any = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char *inline_value = nullptr;
    const size_t eq = arg.find('=');
    // "--networks=2" becomes arg "--networks" and inline_value "2". Only the first '=' splits, so
    // a value may itself contain '='. inline_value points into argv and stays valid when arg is
    // shortened.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = argv[i] + eq + 1;
      arg.resize(eq);
    }
    // Takes the option's value from "--name=value" or the next argument.
    auto value = [&](const char **out) {
      if (inline_value != nullptr) {
        *out = inline_value;
        return true;
      }
      // Advances the loop's own index, captured by reference, so the value is not parsed again as
      // an option.
      if (i + 1 < argc) {
        *out = argv[++i];
        return true;
      }
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      print_help(stand_ins);
      return 0;
    }
    if (arg == "--all") {
      for (size_t s = 0; s < stand_ins.size(); ++s) {
        selected[s] = selected[s] || stand_ins[s].in_all;
      }
      any = true;
      continue;
    }
    if (arg == "--networks") {
      const char *v = nullptr;
      if (!value(&v) || !parse_number(v, 1, 2, &networks)) {
        return fail("--networks expects 1 or 2");
      }
      continue;
    }
    bool known = false;
    for (size_t s = 0; s < stand_ins.size() && !known; ++s) {
      if (arg == without_flag(stand_ins[s])) {
        left_out[s] = known = true;
        break;
      }
      if (arg == stand_ins[s].flag) {
        selected[s] = true;
        any = known = true;
        break;
      }
      for (const Option &o : stand_ins[s].options) {
        if (arg != o.name) {
          continue;
        }
        known = true;
        const char *v = nullptr;
        // An option without an argument never calls value(), so it leaves the next argument alone
        // and passes a null v to apply.
        if (o.argument != nullptr && !value(&v)) {
          return fail(arg + " expects " + o.argument);
        }
        if (o.argument == nullptr && inline_value != nullptr) {
          return fail(arg + " takes no value");
        }
        const std::string error = o.apply(v);
        if (!error.empty()) {
          return fail(arg + " " + error);
        }
        if (o.selects) {
          selected[s] = true;
          any = true;
        }
        break;
      }
    }
    if (!known) {
      return fail("unknown option '" + arg + "' (see --help)");
    }
  }
  for (size_t s = 0; s < stand_ins.size(); ++s) {
    selected[s] = selected[s] && !left_out[s];
  }
  // The second test catches choices that cancel out, such as "--manager --no-manager".
  if (!any || std::find(selected.begin(), selected.end(), true) == selected.end()) {
    return fail("nothing to run: choose stand-ins or --all (see --help)");
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from
  // here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  hostsim::SimNetwork network;
  if (!network.ok()) {
    return fail("cannot lay out the simulated network: " + network.error());
  }
  if (network.simulated()) {
    std::printf("daved-hostsim: simulated network: ");
    for (const hostsim::SimLink &link : hostsim::sim_network_plan()) {
      // Finds the last link by comparing addresses, which relies on sim_network_plan() returning
      // the same container at each call.
      std::printf("%s %s (bridge %s in the peer namespace)%s", link.name.c_str(), link.cidr.c_str(),
                  link.bridge.c_str(), &link == &hostsim::sim_network_plan().back() ? "\n" : "; ");
    }
  } else {
    std::printf("daved-hostsim: not in a private network namespace: no link changed\n");
  }
  // Output to a pipe or file is buffered in blocks, so without the flush these lines could stay
  // unseen while the program waits.
  std::fflush(stdout);

  HostContext host{network, static_cast<unsigned>(networks), nullptr};
  std::vector<std::unique_ptr<Running>> running;
  for (size_t s = 0; s < stand_ins.size(); ++s) {
    if (!selected[s]) {
      continue;
    }
    std::string error;
    auto r = stand_ins[s].start(host, &error);
    if (!r) {
      return fail(std::string(stand_ins[s].name) + ": " + error);
    }
    running.push_back(std::move(r));
  }
  std::printf("daved-hostsim: running; stop with Ctrl-C\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::printf("daved-hostsim: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
  while (!running.empty()) {
    running.pop_back();
  }
  return 0;
}

}  // namespace daved_hostsim

int main(int argc, char **argv) {
  return daved_hostsim::run(argc, argv);
}
