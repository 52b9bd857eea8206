// The fake Domain Manager's ConMon side: what a ConMon client in a managed
// domain sends through the Domain Manager, answered as the client relies on,
// with a DDP codec of its own.
//
// - 0x2010 registrations, 0x2011 subscriptions (a subscribe answered with the
//   48-byte subscription status at an index of the client's own, from 1),
//   0x2012 set-domain: recorded per client and answered with a response head
//   of the chosen status (0 by default).
// - 0x2002 control messages: answered, and the ConMon message handed to the
//   device at the destination's routing address (the lookup responder's
//   records give the addresses). The device answers through push_monitoring:
//   a 0x2003 monitoring event (request id 0) with its name, to every client
//   registered for the type in its current domain and subscribed to the
//   device or to all devices.
// - Metering: a metering subscription carries the client's domain address and
//   port; send_metering sends a device's metering datagram there over UDP.
// - Pushes on demand: 0x2013 subscription statuses and 0x2003 / 0x2007
//   requests (their answers are checked), raw packets.
// - Device lookups (0x2009, 0x200A) and ARCP relays (0x2004) go to the lookup
//   responder it holds.
//
// Fault modes: silence (lookups only, or nothing answered at all), a DDP
// status per opcode, malformed monitoring (a ConMon length below 24, a head
// total beyond it), subscription indexes 0 and above 96, another DDP version
// and oversize packets through push_raw; device moves through the lookup
// responder. A channel dropped and restored is the channel server's business:
// the new session is a new client, the old one's state is left behind.
//
//   daved_hostsim::DdmConmonPeer peer;
//   peer.lookups().set_devices({mic});
//   peer.add_device(mic.name, [&](const std::vector<uint8_t> &m) { ... peer.push_monitoring(...); });
//   server.set_ddp_handler([&](DdmChannelSession &s, const std::vector<uint8_t> &p) { peer.handle(s, p); });
//
// Thread-safe: the channel calls handle() on its own thread while tests push
// from theirs. Nothing is pushed, and no device handler called, with the
// peer's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ddm_channel_session.h"
#include "ddm_lookup_responder.h"
#include "sim_device.h"

namespace daved_hostsim {

class DdmConmonPeer {
 public:
  using Bytes = std::vector<uint8_t>;
  using Push = std::function<void(const Bytes &packet)>;
  // A control message for a device: the complete ConMon message (head and body) as the client sent it.
  using DeviceHandler = std::function<void(const Bytes &message)>;

  enum class Silence {
    None,
    Lookups,  // device lookups go unanswered
    All,      // nothing is answered (everything is still recorded)
  };

  // How a monitoring message goes out.
  enum class MonitoringForm {
    Event,        // 0x2003 response with request id 0
    Request,      // 0x2003 request with a request id of its own, to be answered
    Message2007,  // 0x2007 event
    ShortLength,  // an event whose stated ConMon length is below 24
    TotalBeyond,  // an event whose head total passes the stated length
  };

  struct Registration {
    bool registered = false;
    uint16_t channel_type = 0, direction = 0, port = 0;
    std::array<uint8_t, 16> domain{};
    uint32_t group = 0;  // network order as sent
  };
  struct Subscription {
    bool subscribed = false;
    uint16_t index = 0;  // the index the answer gave, from 1
    uint16_t channel_type = 0, port = 0;
    std::string device;  // empty: every device
    std::array<uint8_t, 16> domain{};
    uint32_t address = 0;  // the client's address in the domain, network order
  };
  struct Control {
    std::string device;  // the device at the destination, empty when none
    uint32_t device_id = 0;
    uint16_t channel_type = 0;
    Bytes message;
  };

  DdmConmonPeer();
  ~DdmConmonPeer();
  DdmConmonPeer(const DdmConmonPeer &) = delete;
  DdmConmonPeer &operator=(const DdmConmonPeer &) = delete;

  DdmLookupResponder &lookups() { return lookups_; }

  // A device that control messages reach (by its routing address in the lookup responder's records).
  void add_device(const std::string &name, DeviceHandler handler = {});
  void remove_device(const std::string &name);

  void set_silence(Silence silence);
  // The DDP status of the answers to opcode (0x2002, 0x2010, 0x2011, 0x2012); 0: success again.
  void set_status(uint16_t opcode, uint16_t status);
  // The subscription status word of subscribe answers (default 1).
  void set_subscription_status(uint16_t status);

  // One DDP packet from a client, answered on its session (or through push, for a client driven
  // in-process: one client then).
  void handle(hostsim::DdmChannelSession &session, const Bytes &packet);
  void handle(const Bytes &packet, const Push &push);

  // A device's monitoring message (ConMon head and body) to every client registered for the type and
  // subscribed to the device; the number of clients it went to.
  size_t push_monitoring(const std::string &device, uint16_t channel_type, const Bytes &message,
                         MonitoringForm form = MonitoringForm::Event);
  // A subscription status (0x2013 request) to the latest client; index as given (0 and 97 are faults).
  void push_subscription_status(uint16_t index, uint16_t channel_type, const std::string &device,
                                uint16_t status, const daved_hostsim::SimDevice *instance = nullptr);
  // Any packet, as it stands, to the latest client.
  void push_raw(const Bytes &packet);
  // A packet built by hand for the latest client: one DDP message (direction 2 or 3) whose payload is
  // padded to 4 bytes and may hold the heap pieces its references point at, of that DDP version.
  Bytes packet_to_client(uint8_t direction, uint16_t opcode, uint16_t request_id, uint16_t status,
                         const Bytes &payload, uint16_t version = 1) const;

  // Sends a device's metering datagram (ConMon head and body) to every metering subscriber of the
  // device in its current domain, at the subscribed address and port; the number of datagrams sent.
  size_t send_metering(const std::string &device, const Bytes &message);

  // What it saw, over every client.
  size_t clients() const;
  std::vector<Registration> registrations() const;           // the latest client's, in force
  std::vector<Subscription> subscriptions() const;           // the latest client's, in force
  std::vector<std::array<uint8_t, 16>> set_domains() const;  // every set-domain, in order
  std::vector<Control> controls() const;
  size_t received(uint16_t opcode) const;
  // Request ids of pushed requests answered, and those still unanswered.
  size_t answered() const;
  size_t unanswered() const;
  // Packets that break what the client should send (tests assert none).
  std::vector<std::string> violations() const;
  void forget();  // every client and record

 private:
  struct Client;
  struct Outgoing {
    Push push;
    Bytes packet;
  };
  static bool for_lookups(const Bytes &packet);
  void handle_from(const void *key, const Bytes &packet, const Push &push);
  Client &client_for(const void *key, const Push &push, const uint8_t device[4], uint16_t component);
  Client *latest();
  const Client *latest() const;
  void violation(const std::string &text);
  void send_all(std::vector<Outgoing> &out);
  uint16_t next_push_id();

  DdmLookupResponder lookups_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> clients_;  // in order of their first packet
  std::map<std::string, DeviceHandler> devices_;
  Silence silence_ = Silence::None;
  std::map<uint16_t, uint16_t> statuses_;
  uint16_t subscription_status_ = 1;
  std::vector<std::array<uint8_t, 16>> set_domains_;
  std::vector<Control> controls_;
  std::map<uint16_t, size_t> received_;
  std::map<uint16_t, uint16_t> outstanding_;  // pushed request id -> opcode
  size_t answered_ = 0;
  uint16_t push_id_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace daved_hostsim
