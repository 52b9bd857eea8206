// The fake Domain Manager's answers to lookups. Device lookups (DDP 0x2009
// register, 0x200A deregister): the simulated devices' records with details,
// routing address, host and their ARCP, ConMon and (with a via port) via
// services with TXT data; the first record in the register response, the
// others pushed as updates (0x200B). A lookup by id64 (flag 0x1) follows the
// devices whose maker has that id (the maker's text in the first bytes, as
// the browse's maker filter gives it). A lookup by name (flag 0x2) is
// answered with that device's record alone (no record when no device has the
// name). SDP lookups (0x200C register, 0x200D deregister, 0x200E pushed
// updates) deliver the SDP sessions the same way. ARCP requests relayed to a device (0x2004, to its
// routing address) go by UDP to the device's ARCP port and its answer comes
// back with DDP status 0; as faults, an empty ARCP message or a given DDP
// status. Plugged in as the channel's DDP handler; it has a DDP codec of its
// own.
//
// Lookups for all devices, by id64 (and, when asked, by name) stay open: a
// device that appears, changes or moves (update_device) or goes
// (remove_device) is pushed to those that follow it as a 0x200B update; a
// device gone is its record with the name alone. SDP lookups stay open
// likewise (add_sdp_session, remove_sdp_session: a session gone is its name
// without text). The client's answers to the pushes are kept.
//
//   daved_hostsim::DdmLookupResponder lookups;
//   lookups.set_devices({SimDevice::numbered(1, 1), ...});
//   server.set_ddp_handler([&](DdmChannelSession &s, const std::vector<uint8_t> &p) { lookups.handle(s, p);
//   });
#pragma once

#include <array>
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
  std::vector<SimDevice> devices() const;
  void set_sdp_sessions(std::vector<DdmSdpSession> sessions);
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
  // Register requests go unanswered (they are still counted).
  void set_silent(bool silent);
  // Lookups by name are answered without the last-update mark and stay open (default: closed at once).
  void set_name_lookups_stay_open(bool open);
  // A device appears or changes (its address: a move), or goes; open lookups get an update.
  void update_device(const SimDevice &device);
  void remove_device(const std::string &name);
  // A session comes or changes (replacing one of the same name), or goes; open SDP lookups get an update.
  void add_sdp_session(const DdmSdpSession &session);
  void remove_sdp_session(const std::string &name);
  // Ends every open lookup with a pushed update marked last (no record).
  void finish_lookups();
  // The open lookups are forgotten (the channel they came on is gone).
  void forget_lookups();
  size_t open_lookups() const;  // device and SDP lookups
  // The DDP statuses of the client's answers to pushed updates, in the order they came.
  std::vector<uint16_t> push_answers() const;
  // A device's routing address as its records give it (6 bytes): its first network's address
  // (10.10.0.3 without networks), component 1.
  static std::vector<uint8_t> routing_address(const SimDevice &device);

  // Handles one DDP packet from a client; packets of other opcodes are left alone.
  void handle(hostsim::DdmChannelSession &session, const std::vector<uint8_t> &packet);
  // The same, with the answers handed to push (for a client driven in-process).
  void handle(const std::vector<uint8_t> &packet,
              const std::function<void(const std::vector<uint8_t> &)> &push);
  int registers() const;  // device and SDP lookups
  int deregisters() const;
  int relays() const;

 private:
  void relay(const std::vector<uint8_t> &p, size_t message_at, size_t message_end,
             const std::vector<uint8_t> &destination, const uint8_t client[4], uint16_t component,
             uint16_t request_id, const std::function<void(const std::vector<uint8_t> &)> &push);

  struct OpenLookup {
    uint32_t id = 0;
    std::vector<uint8_t> uuid;
    std::string name;            // empty: every device
    bool sdp = false;            // an SDP lookup
    std::vector<uint8_t> maker;  // by id64: the 8-byte maker id it follows (empty: every maker)
    std::array<uint8_t, 4> device{};
    uint16_t component = 0;
    std::function<void(const std::vector<uint8_t> &)> push;
  };
  using Push = std::function<void(const std::vector<uint8_t> &)>;
  // Pushes a device that came or changed (device) or went (followed: what it was, if known) to the open
  // device lookups that follow it.
  void push_updates(const std::string &name, const SimDevice *device, const SimDevice *followed);
  void push_sdp_updates(const std::string &name, const DdmSdpSession *session);
  static bool follows(const OpenLookup &lookup, const std::string &name, const SimDevice *device);
  uint16_t next_update_id();

  mutable std::mutex mutex_;
  std::vector<OpenLookup> open_;
  bool silent_ = false;
  bool name_lookups_stay_open_ = false;
  uint16_t update_id_ = 0x100;
  std::vector<SimDevice> devices_;
  std::vector<DdmSdpSession> sessions_;
  std::vector<uint16_t> push_answers_;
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
