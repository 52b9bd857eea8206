// The fake Domain Manager's answers to lookups. Device lookups (DDP 0x2009
// register, 0x200A deregister): the simulated devices' records with details,
// routing address, host and their ARCP, ConMon and (with a via port) via
// services with TXT data; the first record in the register response, the
// others pushed as updates (0x200B). A lookup by id64 (flag 0x1) follows the
// devices whose maker has that id (the maker's text in the first bytes, as
// the browse's maker filter gives it). A lookup by name (flag 0x2) is
// answered with that device's record alone (no record when no device has the
// name) and ends there. SDP lookups (0x200C register, 0x200D deregister, 0x200E
// pushed updates) deliver the SDP sessions the same way. While a lookup is
// registered, devices and sessions that come, change and go are pushed to it
// (a device that goes: a record without details and services; a session
// that goes: its name without text), and the client's answers to the pushes
// are kept. ARCP requests relayed to a device (0x2004, to its
// routing address) go by UDP to the device's ARCP port and its answer comes
// back with DDP status 0; as faults, an empty ARCP message or a given DDP
// status. Plugged in as the channel's DDP handler; it has a DDP codec of its
// own.
//
//   daved_hostsim::DdmLookupResponder lookups;
//   lookups.set_devices({SimDevice::numbered(1, 1), ...});
//   lookups.add_device(dev);             // pushed to the registered device lookups
//   server.set_ddp_handler([&](DdmChannelSession &s, const std::vector<uint8_t> &p) { lookups.handle(s, p);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ddm_channel_session.h"
#include "sim_device.h"

namespace daved_hostsim {

// One SDP session of the Domain Manager; its text ends in a line break.
struct DdmSdpSession {
  std::string name;
  std::string sdp;
};

class DdmLookupResponder {
 public:
  // The devices and sessions known before any lookup (nothing is pushed).
  void set_devices(std::vector<SimDevice> devices);
  void set_sdp_sessions(std::vector<DdmSdpSession> sessions);
  // A device or session that comes or changes (replacing one of the same name), or goes; pushed to every
  // registered lookup of its kind that follows it.
  void add_device(const SimDevice &device);
  void remove_device(const std::string &name);
  void add_sdp_session(const DdmSdpSession &session);
  void remove_sdp_session(const std::string &name);
  // Ends every registered lookup with a pushed update marked last (no record).
  void finish_lookups();
  // A register request (device or SDP) is answered with status `status` (0: the records).
  void set_register_status(uint16_t status);
  // Where relayed ARCP requests for the named device go (default: the device's ARCP port on its first
  // network's address, 127.0.0.1 without networks).
  void set_arcp_target(const std::string &name, const std::string &address, uint16_t port);
  // Relay faults: answer with an empty ARCP message, or with this DDP status (0: the device's answer).
  void set_relay_empty_message(bool empty);
  void set_relay_status(uint16_t status);
  // How long the relay waits for the device's answer (real time); none: no DDP answer either.
  void set_relay_timeout_ms(int timeout_ms);
  // Handles one DDP packet from a client; packets of other opcodes are left alone.
  void handle(hostsim::DdmChannelSession &session, const std::vector<uint8_t> &packet);
  // The same, with the answers handed to push (for a client driven in-process).
  void handle(const std::vector<uint8_t> &packet,
              const std::function<void(const std::vector<uint8_t> &)> &push);
  int registers() const;  // device and SDP lookups
  int deregisters() const;
  int relays() const;
  size_t registered() const;  // lookups held now
  // The DDP statuses of the client's answers to pushed updates, in the order they came.
  std::vector<uint16_t> push_answers() const;

  using Push = std::function<void(const std::vector<uint8_t> &)>;

 private:
  struct Lookup {
    bool sdp = false;
    uint32_t id = 0;
    std::vector<uint8_t> uuid;
    uint8_t client[4] = {};
    uint16_t component = 0;
    bool by_maker = false;       // a device lookup by id64 follows the devices of that maker
    std::vector<uint8_t> maker;  // their 8-byte maker id
    Push push;
  };
  struct Outgoing {
    Push push;
    std::vector<uint8_t> packet;
  };
  // A device or session (null: the named one goes) is kept and pushed to the lookups of its kind.
  void change(bool sdp, const std::string &name, const SimDevice *device, const DdmSdpSession *session);
  // The pushed updates to the lookups that follow `followed` (devices) or of SDP sessions, built under the
  // lock and sent after it; device or session null: the named one went.
  std::vector<Outgoing> updates_locked(bool sdp, const std::string &name, const SimDevice *followed,
                                       const SimDevice *device, const DdmSdpSession *session);
  static std::vector<uint8_t> maker_id_of(const SimDevice &device);
  static bool follows(const Lookup &lookup, const SimDevice &device);
  static void send(const std::vector<Outgoing> &out);
  uint16_t next_push_id();

  void relay(const std::vector<uint8_t> &p, size_t message_at, size_t message_end,
             const std::vector<uint8_t> &destination, const uint8_t client[4], uint16_t component,
             uint16_t request_id, const std::function<void(const std::vector<uint8_t> &)> &push);

  mutable std::mutex mutex_;
  std::vector<SimDevice> devices_;
  std::vector<DdmSdpSession> sessions_;
  std::vector<Lookup> lookups_;
  std::vector<uint16_t> push_answers_;
  uint16_t next_push_id_ = 0x100;
  uint16_t status_ = 0;
  int registers_ = 0;
  int deregisters_ = 0;
  std::map<std::string, std::pair<std::string, uint16_t>> arcp_targets_;
  bool relay_empty_ = false;
  uint16_t relay_status_ = 0;
  int relay_timeout_ms_ = 1000;
  int relays_ = 0;
};

}  // namespace daved_hostsim
