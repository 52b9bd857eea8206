// The maker's vendor protocol as a simulated device speaks it, for the three
// device kinds (1 Sferon, 2 Dravel, 3 Octrel), together with the standard
// Dizidaza answers that report the device's own clock, format and addresses.
//
// SimVendorDevice works on bytes: `receive` takes one ConMon message body
// with its vendor id and returns the answers to send (body, vendor id and the
// time to send them), so the device model can carry them in ConMon heads over
// whatever transport it runs, and tests can check them as golden bytes. Time
// is given by the caller in milliseconds of a monotonic clock.
//
// The parameter store is laid out as the state image: byte n is parameter n,
// bytes the kind lacks stay 0, byte 28 (the calibration store) never holds
// anything. Saving makes the current values the power-on values, resetting
// restores the kind's defaults, a reboot restores the power-on values. A
// firmware upload (start, data blocks 0, 1, 2, ... in order, end) or a factory
// revert makes the device go silent for the reboot time and come back with
// the new version. Fault modes make it misbehave in the ways a client must
// survive. The codec is our own, never the client stack's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

using SimVendorId = std::array<std::uint8_t, 8>;
inline constexpr SimVendorId kSimKestovVendor{'K', 'e', 's', 't', 'o', 'v', 'A', 'u'};
inline constexpr SimVendorId kSimDizidazaVendor{'D', 'i', 'z', 'i', 'd', 'a', 'z', 'a'};

inline constexpr std::size_t kSimVendorBodySize = 1028;
inline constexpr std::size_t kSimImageSize = 76;
// How many received messages a journal keeps unless told otherwise.
inline constexpr std::size_t kSimJournalLimit = 10000;
// The largest ConMon body a client accepts.
inline constexpr std::size_t kSimMaxBodySize = 1448;

enum class SimKind : std::uint8_t { Sferon = 1, Dravel = 2, Octrel = 3 };

// "sferon", "dravel", "octrel".
const char *simKindName(SimKind kind);

struct SimVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool operator==(const SimVersion &) const = default;
};

enum class SimFaultMode : std::uint8_t {
  Silent,            // answers nothing
  Late,              // answers after `value` ms
  StaleSequence,     // answers and metering repeat the last sequence number (ConMon head)
  ShortBodies,       // answers are cut to 6 bytes
  OversizeBodies,    // answers are padded beyond the largest body
  HeadSizeMismatch,  // the ConMon head's total size disagrees with the datagram
  WrongStatus,       // acknowledgements carry status 0
  WrongType,         // answers carry another known type
  UnknownType,       // answers carry a type outside the protocol
  RejectBlock,       // rejects data block `value`
  RefuseStart,       // refuses the upload start
  RefuseRevert,      // refuses the factory revert
  VanishAtBlock,     // at data block `value` goes silent everywhere; back after `returnMs`, or never
};

struct SimFault {
  SimFaultMode mode = SimFaultMode::Silent;
  std::uint32_t value = 0;
  std::optional<std::uint32_t> returnMs;
  // The device it applies to; empty for every device.
  std::string device;
};

// Parses a --fault argument, MODE[@NAME]: "silent", "late:MS", "stale-seq",
// "short", "oversize", "head-size", "wrong-status", "wrong-type",
// "unknown-type", "reject-block:K", "refuse-start", "refuse-revert",
// "vanish-at-block:K" or "vanish-at-block:K:BACK_MS". Null when malformed.
std::optional<SimFault> parseSimFault(std::string_view text);

// The fault modes in force on one device.
struct SimFaults {
  bool silent = false;
  std::uint32_t lateMs = 0;
  bool staleSequence = false;
  bool shortBodies = false;
  bool oversizeBodies = false;
  bool headSizeMismatch = false;
  bool wrongStatus = false;
  bool wrongType = false;
  bool unknownType = false;
  std::optional<std::uint16_t> rejectBlock;
  bool refuseStart = false;
  bool refuseRevert = false;
  std::optional<std::uint16_t> vanishAtBlock;
  std::optional<std::uint32_t> vanishReturnMs;

  void apply(const SimFault &fault);
};

// The standard facts the device reports through Dizidaza answers.
struct SimStandardFacts {
  std::uint32_t sampleRate = 48000;
  std::uint16_t encoding = 24;
  std::uint32_t pullUp = 0;
  std::uint16_t clockState = 3;
  bool locked = false;
  std::array<std::uint8_t, 4> ipAddress{};  // first octet first
  std::array<std::uint8_t, 6> macAddress{};
};

struct SimVendorConfig {
  SimKind kind = SimKind::Sferon;
  std::string name;
  SimVersion firmware;
  SimVersion factory;
  // The version an upload installs; minor + 1 when not scripted.
  std::optional<SimVersion> uploadVersion;
  std::uint32_t rebootMs = 2000;
  SimStandardFacts facts;
  // How many received messages the device keeps (the oldest go first).
  std::size_t journalLimit = kSimJournalLimit;
};

// The devices `daved-hostsim` runs: the index counts from 1 within a kind.
// Names are "sim-<kind>-<index>"; the first Sferon runs 3.9, the others 3.0;
// MAC addresses are locally administered and their last three hexadecimal
// digits lie in the hardware range of the kind's firmware images. The address
// is 10.10.<kind>.<index> (index up to 255); a device model that gives the
// device an address of its own on its network writes it into the facts.
SimVendorConfig simDefaultConfig(SimKind kind, unsigned index);

struct SimAnswer {
  std::uint64_t sendAtMs = 0;
  SimVendorId vendor{};
  std::vector<std::uint8_t> body;
};

struct SimReceived {
  std::uint64_t atMs = 0;
  SimVendorId vendor{};
  std::uint16_t type = 0;  // bytes 2-3 of a Dizidaza body, bytes 0-1 of a vendor body
  std::vector<std::uint8_t> bytes;
};

// The last `limit` messages received, oldest first. Entry i of the whole
// run is entries()[i - dropped()] while it is kept.
class SimJournal {
 public:
  explicit SimJournal(std::size_t limit = kSimJournalLimit) : limit_(limit) {}
  // One message body under its vendor id, its type read as a device reads it.
  void record(const SimVendorId &vendor, const std::uint8_t *body, std::size_t size, std::uint64_t nowMs);
  const std::deque<SimReceived> &entries() const { return entries_; }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t limit_;
  std::deque<SimReceived> entries_;
  std::size_t dropped_ = 0;
};

class SimVendorDevice {
 public:
  explicit SimVendorDevice(SimVendorConfig config);

  const SimVendorConfig &config() const { return config_; }
  // The address the device model gave the device on its first network, as
  // the standard interface answer reports it (first octet first).
  void setIpAddress(const std::array<std::uint8_t, 4> &address) { config_.facts.ipAddress = address; }
  const std::string &name() const { return config_.name; }
  SimKind kind() const { return config_.kind; }
  SimFaults &faults() { return faults_; }

  // One message received. Nothing is received while the device is offline.
  std::vector<SimAnswer> receive(const SimVendorId &vendor, const std::uint8_t *body, std::size_t size,
                                 std::uint64_t nowMs);

  // Sets a parameter as if on the device itself and returns the unsolicited
  // type-11 report of the value held, or nothing for an id the kind lacks or
  // while offline.
  std::optional<SimAnswer> setParameter(std::uint8_t id, std::uint8_t value, std::uint64_t nowMs);
  void setTemperatures(std::uint8_t status, std::array<std::uint8_t, 3> codes);
  // The temperatures change on the device itself. A changed alarm status is
  // reported of the device's own accord as a type-9 state image (returned;
  // nothing while offline or when only the temperatures moved), so a client
  // learns of it without waiting for its next temperature query.
  std::optional<SimAnswer> changeTemperatures(std::uint8_t status, std::array<std::uint8_t, 3> codes,
                                              std::uint64_t nowMs);

  // Silent everywhere, adverts withdrawn, until comeBack or the return time.
  void vanish(std::uint64_t nowMs, std::optional<std::uint32_t> returnAfterMs);
  void comeBack();
  // A power cycle: offline for the reboot time, then the power-on values.
  void reboot(std::uint64_t nowMs);

  // False while rebooting or vanished: the model then answers nothing on any
  // protocol and withdraws the device's adverts.
  bool online(std::uint64_t nowMs);
  SimVersion firmware(std::uint64_t nowMs);
  // The running firmware changes at once, as after an update done elsewhere.
  void setFirmware(SimVersion version) { firmware_ = version; }

  std::uint8_t parameter(std::uint8_t id) const { return id < kSimImageSize ? current_[id] : 0; }
  // A microphone's mute switch (parameter 4, 64 and 128), kept beside the
  // gain code the image holds.
  bool muted() const { return muted_; }
  bool kindHas(std::uint8_t id) const;
  int identifyCount() const { return identifyCount_; }
  // The last `journalLimit` messages received, oldest first. Entry i of the
  // whole run is received()[i - receivedDropped()] while it is kept.
  const SimJournal &journal() const { return received_; }
  const std::deque<SimReceived> &received() const { return received_.entries(); }
  std::size_t receivedDropped() const { return received_.dropped(); }

  // Metering and transmit channels: 8 for the Sferon and the Octrel, 2 for
  // the Dravel.
  unsigned channelCount() const;
  // A format-1 metering body with one peak code per channel (missing codes 0).
  std::vector<std::uint8_t> meteringBody(std::span<const std::uint8_t> peaks) const;

  // How long a device with late answers stays up past one it answered
  // before a reboot.
  static constexpr std::uint64_t kLateAnswerMarginMs = 250;

 private:
  using Image = std::array<std::uint8_t, kSimImageSize>;

  void settle(std::uint64_t nowMs);
  // When an answer given at `nowMs` has surely left: a device that reboots
  // after its answer goes down only then.
  std::uint64_t answerOutMs(std::uint64_t nowMs) const;
  // Silent from `fromMs` for the reboot's length, then `after`.
  void startReboot(std::uint64_t fromMs, SimVersion after);
  std::optional<std::uint8_t> clampParameter(std::uint8_t id, std::uint8_t value) const;
  std::vector<SimAnswer> receiveVendor(const std::uint8_t *body, std::size_t size, std::uint64_t nowMs);
  std::vector<SimAnswer> receiveDizidaza(const std::uint8_t *body, std::size_t size, std::uint64_t nowMs);
  SimAnswer stateImage(std::uint16_t type, std::uint64_t nowMs) const;
  SimAnswer vendorAnswer(std::uint16_t type, bool acknowledged, std::array<std::uint8_t, 4> bytes4to7,
                         std::uint64_t nowMs) const;
  SimAnswer finish(SimAnswer answer, bool vendorBody) const;

  SimVendorConfig config_;
  SimFaults faults_;
  Image defaults_{};
  Image powerOn_{};
  Image current_{};
  bool muted_ = false;
  bool powerOnMuted_ = false;
  std::uint8_t temperatureStatus_ = 0;
  std::array<std::uint8_t, 3> temperatureCodes_{80, 76, 70};
  SimVersion firmware_;
  std::uint64_t offlineFromMs_ = 0;
  std::optional<std::uint64_t> offlineUntilMs_;
  bool rebooting_ = false;
  SimVersion versionAfterReboot_;
  bool vanished_ = false;
  std::optional<std::uint64_t> vanishedUntilMs_;
  bool uploading_ = false;
  bool uploadFailed_ = false;
  std::uint16_t nextBlock_ = 0;
  std::size_t blocksAccepted_ = 0;
  int identifyCount_ = 0;
  SimJournal received_;
};

}  // namespace hostsim
