// AES67 stream announcements (SAP) on the simulated network. Not part of
// --all: the application does not listen for them.
#include <cstdio>
#include <memory>

#include "sap_announcer.h"
#include "stand_ins.h"

namespace daved_hostsim {

namespace {

// Neither value can be set to 0: both options take numbers from 1.
struct SapOptions {
  unsigned long sessions = 2;
  unsigned long interval_s = 30;
};

class RunningSap : public Running {
 public:
  explicit RunningSap(SapAnnouncerOptions options) : announcer(std::move(options)) {}
  SapAnnouncer announcer;
};

// Stands for a start that had nothing to do. A null pointer would be taken as a failure.
class NothingRunning : public Running {};

}  // namespace

StandIn sap_stand_in() {
  auto options = std::make_shared<SapOptions>();
  StandIn s;
  s.name = "SAP announcer";
  s.flag = "--sap";
  s.help = "announce AES67 streams with SAP to 239.255.255.255:9875 on network 0";
  s.in_all = false;
  s.options = {
      {"--sap-sessions", "N", "number of announced streams (default 2, every second one redundant)",
       [options](const char *v) {
         return parse_number(v, 1, 1024, &options->sessions) ? std::string()
                                                             : std::string("expects a number from 1 to 1024");
       }},
      {"--sap-interval", "SECONDS", "time between announcements (default 30)",
       [options](const char *v) {
         return parse_number(v, 1, 3600, &options->interval_s)
                    ? std::string()
                    : std::string("expects a number from 1 to 3600");
       }},
  };
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    if (!host.network.simulated()) {
      std::printf("daved-hostsim: SAP announcements need a private network namespace; none sent\n");
      std::fflush(stdout);
      return std::make_unique<NothingRunning>();
    }
    // Keeps what precedes the '/', the address without its prefix length; a text with no '/' is
    // kept whole.
    const std::string cidr = hostsim::sim_network_plan().front().cidr;
    auto running = std::make_unique<RunningSap>(
        SapAnnouncerOptions{cidr.substr(0, cidr.find('/')), "", static_cast<unsigned>(options->interval_s)});
    // Comes before any session is added, so a failure returns null with nothing to undo.
    if (!running->announcer.start()) {
      *error = "cannot open the SAP socket";
      return nullptr;
    }
    // For i = 0 this gives "Stream 1", id 1000, origin ending in 3 and group ending in 1, not
    // redundant; i = 1 is the first redundant one. The last bytes repeat from i = 250 on, which
    // keeps them within 3 to 252 and 1 to 250, while names and ids stay distinct.
    for (unsigned long i = 0; i < options->sessions; ++i) {
      SapSession session;
      session.name = "Stream " + std::to_string(i + 1);
      session.session_id = 1000 + i;
      session.origin = "10.10.0." + std::to_string(3 + i % 250);
      session.group = "239.69.0." + std::to_string(1 + i % 250);
      session.redundant = i % 2 == 1;
      running->announcer.add_session(session);
    }
    // Follows the loop so that the first round covers all the sessions.
    running->announcer.announce_now();
    std::printf("daved-hostsim: SAP announcer: %lu streams every %lu s\n", options->sessions,
                options->interval_s);
    std::fflush(stdout);
    return running;
  };
  return s;
}

}  // namespace daved_hostsim
