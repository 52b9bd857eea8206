// The simulated device's ARCP port: one UDP socket on the device's address
// and advertised ARCP port, answering every request from that socket to its
// sender, as a device does. Requests are checked as a device checks them
// (size field equal to the datagram, status 0, version not above the
// device's own) and recorded for assertions; answers echo seqnum and opcode,
// carry the device's ARCP version, a size equal to the datagram and status
// 0x0001 (0x8112 for a page), at most 1400 bytes.
//
// The answers come from a table of opcode handlers over the device's
// description: the opcodes of the ARCP body builder get its bodies (ping,
// 0x0000, a bare header), anything else "not supported" (0x0030). Handlers
// can be added or replaced per opcode. What a request changes (labels given,
// moved or taken back by 0x2011, 0x2013 and 0x2438) is kept in the
// description, so later answers carry it.
//
//   arcp_bodies::Device d;
//   arcp_responder::ArcpResponder device(d, "127.0.0.1", 0);  // port 0: any free one
//   ... the client sends to 127.0.0.1:device.port() ...
//   device.wait_for_requests(1);
//
// Fault modes (set_faults) make a misbehaving device: dropped requests, late
// answers, answers from another port or address, wrong seqnums, status 0, a
// size above the datagram, datagrams under 10 bytes, duplicates, a given
// status or a pre-built body for an opcode, pages of a given size per opcode,
// and partial pages that bring nothing.
#pragma once

#include "arcp_bodies.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace arcp_responder {

using Bytes = arcp_bodies::Bytes;

constexpr uint16_t kStatusNotSupported = 0x0030;

struct Faults {
  int drop_next = 0;                // drop this many requests (unanswered), then answer again
  bool drop_all = false;            // answer nothing
  int delay_ms = 0;                 // answer this late
  bool from_other_port = false;     // from a second socket on the same address
  bool from_other_address = false;  // from a socket on other_address, same port
  std::string other_address = "127.0.0.2";
  bool wrong_seqnum = false;                           // seqnum + 1
  bool status_zero = false;                            // status 0: looks like a request
  bool size_above_datagram = false;                    // size field one above the datagram's length
  bool short_datagram = false;                         // only the first 9 bytes
  int duplicates = 0;                                  // send each answer this many times more
  std::map<uint16_t, uint16_t> status_for_opcode;      // this status instead of the body's
  std::map<uint16_t, Bytes> body_for_opcode;           // this whole message (seqnum patched in)
  std::map<uint16_t, size_t> page_entries_for_opcode;  // at most this many entries per page
  std::map<uint16_t, int> empty_pages_for_opcode;      // this many answers: no entries, status 0x8112
};

struct ReceivedRequest {
  Bytes datagram;
  std::string from;       // "a.b.c.d:port"
  bool accepted = false;  // well formed and answered (unless a fault dropped it)
  uint16_t opcode = 0, seqnum = 0, version = 0;
};

class ArcpResponder {
 public:
  // A handler gives the whole answer to a request; nullopt: no answer.
  using Handler =
      std::function<std::optional<Bytes>(const arcp_bodies::Device &, const arcp_bodies::Request &)>;

  // Opens the socket (throws std::runtime_error when it cannot) and answers on a thread of its own.
  // netns_fd: the network namespace the socket lives in (-1: the caller's).
  ArcpResponder(arcp_bodies::Device device, const std::string &address = "127.0.0.1", uint16_t port = 0,
                int netns_fd = -1);
  ~ArcpResponder();
  ArcpResponder(const ArcpResponder &) = delete;
  ArcpResponder &operator=(const ArcpResponder &) = delete;

  uint16_t port() const { return port_; }
  const std::string &address() const { return address_; }

  void set_faults(const Faults &faults);
  void set_handler(uint16_t opcode, Handler handler);
  // The device's description, changed under the responder's lock.
  void update_device(const std::function<void(arcp_bodies::Device &)> &change);

  std::vector<ReceivedRequest> requests() const;
  size_t answers_sent() const;
  // Waits (at most timeout_ms of real time) until count requests arrived.
  bool wait_for_requests(size_t count, int timeout_ms = 2000) const;

 private:
  void run();
  // The answers to one datagram (none, one, or duplicates); called with the lock held.
  std::vector<Bytes> answers_for(const Bytes &datagram, ReceivedRequest &record);
  std::optional<Bytes> answer(const arcp_bodies::Request &request);
  Bytes paged_answer(const arcp_bodies::Request &request);
  Bytes empty_page(const arcp_bodies::Request &request) const;

  arcp_bodies::Device device_;
  std::string address_;
  uint16_t port_ = 0;
  int netns_fd_ = -1;
  int socket_ = -1;
  int other_port_socket_ = -1;
  int other_address_socket_ = -1;
  int wake_[2] = {-1, -1};
  std::map<uint16_t, Handler> handlers_;
  Faults faults_;
  std::vector<ReceivedRequest> requests_;
  size_t answers_sent_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace arcp_responder
