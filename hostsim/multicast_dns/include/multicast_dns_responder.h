// A multicast DNS responder standing in for the devices' adverts (RFC 6762 /
// RFC 6763). It publishes DNS-SD services (PTR, subtype PTR, SRV, TXT and the
// host's A record with the address of the interface an answer goes out on),
// announces them when added, answers questions with known-answer
// suppression (answers holding a shared record after 20-120 ms; legacy
// one-shot queries from other ports by unicast), sends
// goodbyes on removal and can fall silent, so a querier is tested against
// what a device really does. It has a DNS codec of its own.
//
//   daved_hostsim::MulticastDnsResponder responder;        // optionally in another namespace
//   responder.start();
//   int id = responder.add_service({"dev1", "_netaudio-cmc._udp", {"KestovAu"}, "dev1", 8800,
//   {"txtvers=1"}});
//   ...
//   responder.remove_service(id);                  // goodbye
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace daved_hostsim {

struct MdnsService {
  std::string instance;               // one label, unescaped
  std::string type;                   // "_name._udp" or "_name._tcp"
  std::vector<std::string> subtypes;  // published as <subtype>._sub.<type>.local.
  std::string host;                   // one label; the host is <host>.local.
  uint16_t port = 0;
  std::vector<std::string> txt;   // items "key=value" or "key"; none gives one empty string
  std::set<uint32_t> interfaces;  // interface indexes to publish on; empty: all
  // The host's own IPv4 address (dotted) per interface index, 0 for any;
  // without one the A record holds the interface's address.
  std::map<uint32_t, std::string> host_addresses;
};

struct MulticastDnsResponderOptions {
  int netns_fd = -1;            // network namespace to run in; -1: the caller's
  uint32_t host_ttl = 120;      // SRV and A records
  uint32_t service_ttl = 4500;  // PTR and TXT records
  bool announce = true;         // send the records unasked when a service is added
  // Answers holding a shared record (PTR) wait a random 20-120 ms as RFC
  // 6762 section 6 asks; answers of unique records only (SRV, TXT, A) go at
  // once. Off for tests that need speed more than a realistic network.
  bool delay_shared_answers = true;
};

class MulticastDnsResponder {
 public:
  explicit MulticastDnsResponder(MulticastDnsResponderOptions options = {});
  ~MulticastDnsResponder();
  MulticastDnsResponder(const MulticastDnsResponder &) = delete;
  MulticastDnsResponder &operator=(const MulticastDnsResponder &) = delete;

  // Opens the socket on the responder's thread; false when that fails.
  bool start();
  void stop();

  int add_service(const MdnsService &service);
  // Goodbye for the service on one interface (0: everywhere); it stays
  // published on the others.
  void remove_service(int id, uint32_t ifindex = 0);
  // Publishes new TXT items for the service and announces them.
  void update_txt(int id, const std::vector<std::string> &txt);
  // A silent responder keeps its services but answers nothing.
  void set_silent(bool silent);

  // Questions received so far, and the known answers they carried (each as
  // "name type"), for checks of querier behaviour.
  size_t questions_seen() const;
  // The questions themselves, each as "name type" ("dev1._x._udp.local. 33").
  std::vector<std::string> questions_asked() const;
  std::vector<std::string> known_answers_seen() const;
  // The delay chosen for each answer made so far, in milliseconds (0: sent
  // at once).
  std::vector<int> answer_delays_ms() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace daved_hostsim
