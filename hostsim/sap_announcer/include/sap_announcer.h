// A SAP announcer standing in for AES67 senders (RFC 2974 with RFC 4566
// descriptions). It writes its own SAP headers and SDP text and announces
// each session to 239.255.255.255:9875 out of one interface (or to a unicast
// address) at a settable interval; sessions can get new versions or be
// deleted, and tests can send malformed packets and floods.
//
//   daved_hostsim::SapAnnouncer sap({"127.0.0.1", "", 30});
//   int id = sap.add_session({"Stage box", 1311738121, 1, "10.0.0.9", "239.69.1.2"});
//   sap.announce_now();
//   sap.new_version(id);     // version + 1, new message id hash
//   sap.remove_session(id);  // a deletion announcement
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace daved_hostsim {

struct SapSession {
  std::string name = "stream";
  uint64_t session_id = 1;
  uint64_t version = 1;
  std::string origin = "10.0.0.9";   // "o=" address and the SAP originating source
  std::string group = "239.69.1.2";  // the stream's multicast address
  uint16_t port = 5004;
  uint32_t sample_rate = 48000;
  uint16_t channels = 2;
  bool redundant = false;  // a DUP group with two media and mid attributes
  uint8_t auth_words = 0;  // authentication length (the data is zeros)
};

struct SapAnnouncerOptions {
  std::string interface_address = "127.0.0.1";  // multicast out of this interface
  std::string unicast_to;                       // non-empty: send here instead of the group
  unsigned interval_s = 30;
};

class SapAnnouncer {
 public:
  explicit SapAnnouncer(SapAnnouncerOptions options = {});
  ~SapAnnouncer();
  SapAnnouncer(const SapAnnouncer &) = delete;
  SapAnnouncer &operator=(const SapAnnouncer &) = delete;

  // Starts announcing every interval on a thread of its own; false when the socket fails.
  bool start();
  void stop();
  int add_session(const SapSession &session);
  void new_version(int id);
  // Sends the deletion announcement and forgets the session.
  void remove_session(int id);
  // Announces every session once, now.
  void announce_now();
  // Sends raw bytes as they are (malformed packets).
  void send_raw(const std::vector<uint8_t> &bytes);
  // Sends count announcements of distinct sessions at once.
  void flood(unsigned count);

  // The session's SDP text (also what the fake Domain Manager's SDP lookups hand out).
  static std::string description(const SapSession &session);
  // The packet of a session as it is announced (for golden checks).
  static std::vector<uint8_t> packet(const SapSession &session, uint16_t hash, bool deletion);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace daved_hostsim
