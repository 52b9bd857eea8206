/*
 * Turns each received body into answers in one pass: receive lets due reboots and returns take
 * effect, journals the message, hands it to the vendor or the Dizidaza handler, and sends the
 * result through finish, which distorts it as the fault modes ask. The handlers change the
 * device's state at once, so a request can take effect even when its answer is held back. No timer
 * runs: reboots and vanishings are stored as moments, and the next call that settles the state at
 * a given time carries them out. Three images of one layout, defaults_, powerOn_ and current_,
 * hold the parameters, and the tables per kind decide which bytes exist and what each may hold.
 */
#include "sim_vendor_device.h"

#include <algorithm>
#include <charconv>

namespace hostsim {

namespace {

// The high byte comes first, so 0x07 0x39 reads as 0x0739. No length is checked here; callers test
// the size before they call.
std::uint16_t be16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void putBe16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Written as two halves, the high one first: 48000 is 0x0000BB80 and goes out as 00 00 BB 80.
void putBe32(std::uint8_t *p, std::uint32_t v) {
  putBe16(p, static_cast<std::uint16_t>(v >> 16));
  putBe16(p + 2, static_cast<std::uint16_t>(v));
}

// How a parameter byte is held.
enum class Rule : std::uint8_t {
  Range,        // clamped into [lo, hi]
  DravelGain,   // 64 and 128 are the mute switch, else a gain code up to 42 (both microphones)
  Level17,      // the two's-complement byte of a level 0 to -24
  OctrelGain,   // a gain code up to 62 in the low bits, link = both top bits
  PairFlags,    // phantom and mute bits of a channel pair
  LowCut,       // 0, 80, 120 or 160; anything else is off
  Polarity,     // 0 or 180
  Calibration,  // stores the calibration; never held in the image
};

// One row covers the ids first to last, both included. The constructor copies `initial` into the
// image without clamping, so it has to be a value that hold would leave unchanged. `lo` counts
// only for Range and `hi` only for Range and DravelGain; the other rules have their limits in
// hold.
struct ParameterSpec {
  std::uint8_t first;
  std::uint8_t last;
  Rule rule;
  std::uint8_t lo;
  std::uint8_t hi;
  std::uint8_t initial;
};

// An id without a row is one the kind lacks. Rows must not overlap, since specFor takes the first
// match, and ids must stay below 72, because stateImage writes the temperatures over bytes 72 to
// 75.
constexpr ParameterSpec kSferon[] = {
    {4, 4, Rule::DravelGain, 0, 42, 8}, {19, 19, Rule::Range, 0, 4, 1},
    {20, 27, Rule::Range, 0, 60, 30},   {28, 28, Rule::Calibration, 0, 0, 0},
    {29, 29, Rule::Range, 0, 3, 0},     {30, 30, Rule::Range, 0, 100, 50},
    {31, 31, Rule::Range, 0, 180, 90},  {32, 32, Rule::Range, 0, 24, 12},
    {33, 33, Rule::Range, 0, 3, 0},     {34, 36, Rule::Range, 0, 179, 0},
    {69, 69, Rule::Range, 0, 3, 1},     {70, 70, Rule::Range, 1, 255, 128},
    {71, 71, Rule::Range, 0, 1, 0},
};
constexpr ParameterSpec kDravel[] = {
    {4, 4, Rule::DravelGain, 0, 42, 8}, {17, 17, Rule::Level17, 0, 0, 0},  {18, 18, Rule::Range, 0, 24, 0},
    {19, 19, Rule::Range, 0, 4, 0},     {30, 30, Rule::Range, 0, 100, 50},
};
// Rows of eight ids hold one parameter per channel; ids 13 to 16 hold one per channel pair.
constexpr ParameterSpec kOctrel[] = {
    {5, 12, Rule::OctrelGain, 0, 62, 8}, {13, 16, Rule::PairFlags, 0, 0, 0}, {37, 44, Rule::LowCut, 0, 0, 0},
    {45, 52, Rule::Polarity, 0, 0, 0},   {53, 60, Rule::Range, 0, 1, 0},     {61, 68, Rule::Range, 0, 60, 30},
    {69, 69, Rule::Range, 0, 3, 3},      {70, 70, Rule::Range, 1, 255, 128},
};

// The spans view tables with static storage, so they and the pointers specFor takes from them stay
// valid for the whole run. A value outside the enumerators gives an empty span, hence no
// parameters.
std::span<const ParameterSpec> specsOf(SimKind kind) {
  switch (kind) {
    case SimKind::Sferon:
      return kSferon;
    case SimKind::Dravel:
      return kDravel;
    case SimKind::Octrel:
      return kOctrel;
  }
  return {};
}

// Null means that the kind lacks the parameter; clampParameter and kindHas both rest on this.
const ParameterSpec *specFor(SimKind kind, std::uint8_t id) {
  for (const auto &s : specsOf(kind)) {
    if (id >= s.first && id <= s.last) {
      return &s;
    }
  }
  return nullptr;
}

// Turns a requested byte into the one the device holds. Out-of-range values are corrected rather
// than refused; a refusal happens only when no row exists for the id.
std::uint8_t hold(const ParameterSpec &s, std::uint8_t v) {
  switch (s.rule) {
    case Rule::Range:
      return std::clamp(v, s.lo, s.hi);
    case Rule::DravelGain:
      // The switch codes are tested before the limit, otherwise 64 and 128 would both be cut to
      // gain 42. A value such as 100 is no switch code and does become 42.
      return (v == 64 || v == 128) ? v : std::min(v, s.hi);
    case Rule::Level17: {
      // The byte is read as signed before clamping: 0xE0 is -32, becomes -24 and is held as 0xE8,
      // while 5 lies above the range and becomes 0.
      const int level = std::clamp(static_cast<int>(static_cast<std::int8_t>(v)), -24, 0);
      return static_cast<std::uint8_t>(level);
    }
    case Rule::OctrelGain:
      // The link counts only when both top bits are set: 0xFF gives 0xC0 with gain 62, that is
      // 0xFE, while 0x85 has one of them and is held as plain gain 5.
      return static_cast<std::uint8_t>(((v & 0xC0) == 0xC0 ? 0xC0 : 0) | std::min(v & 0x3F, 62));
    case Rule::PairFlags:
      return v & 0x3F;
    case Rule::LowCut:
      return (v == 80 || v == 120 || v == 160) ? v : 0;
    case Rule::Polarity:
      return v != 0 ? 180 : 0;
    case Rule::Calibration:
      return v;
  }
  return 0;
}

// The whole text must be a decimal number that fits 32 bits. Empty text, a sign, a space, trailing
// characters as in "12x" and overflow all give null.
std::optional<std::uint32_t> parseNumber(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

constexpr std::uint16_t kDizidazaBodyVersion = 0x0739;

}  // namespace

const char *simKindName(SimKind kind) {
  switch (kind) {
    case SimKind::Sferon:
      return "sferon";
    case SimKind::Dravel:
      return "dravel";
    case SimKind::Octrel:
      return "octrel";
  }
  return "?";
}

// Splits off the device name first, then the arguments at the colons: "late:500@sim-dravel-1"
// gives the device "sim-dravel-1" and the parts "late" and "500". The name itself is not checked
// against existing devices here.
std::optional<SimFault> parseSimFault(std::string_view text) {
  SimFault fault;
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    fault.device = std::string(text.substr(at + 1));
    text = text.substr(0, at);
    // "silent@" is malformed; accepting it would leave the name empty, which means every device.
    if (fault.device.empty()) {
      return std::nullopt;
    }
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    // On the last part colon is npos, and substr cuts the oversized count to what remains. Even
    // empty text yields one part, so parts[0] exists below.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  // The argument limits refuse both a missing value, as in "late", and a surplus one: "silent:"
  // has one empty argument where none is allowed.
  static constexpr struct {
    std::string_view word;
    SimFaultMode mode;
    std::size_t minArgs;
    std::size_t maxArgs;
  } kModes[] = {
      {"silent", SimFaultMode::Silent, 0, 0},
      {"late", SimFaultMode::Late, 1, 1},
      {"stale-seq", SimFaultMode::StaleSequence, 0, 0},
      {"short", SimFaultMode::ShortBodies, 0, 0},
      {"oversize", SimFaultMode::OversizeBodies, 0, 0},
      {"head-size", SimFaultMode::HeadSizeMismatch, 0, 0},
      {"wrong-status", SimFaultMode::WrongStatus, 0, 0},
      {"wrong-type", SimFaultMode::WrongType, 0, 0},
      {"unknown-type", SimFaultMode::UnknownType, 0, 0},
      {"reject-block", SimFaultMode::RejectBlock, 1, 1},
      {"refuse-start", SimFaultMode::RefuseStart, 0, 0},
      {"refuse-revert", SimFaultMode::RefuseRevert, 0, 0},
      {"vanish-at-block", SimFaultMode::VanishAtBlock, 1, 2},
  };
  for (const auto &m : kModes) {
    if (parts[0] != m.word) {
      continue;
    }
    const std::size_t args = parts.size() - 1;
    if (args < m.minArgs || args > m.maxArgs) {
      return std::nullopt;
    }
    fault.mode = m.mode;
    if (args >= 1) {
      const auto v = parseNumber(parts[1]);
      // Block numbers travel in 16 bits and SimFaults::apply narrows them, so 65536 is refused
      // here instead of turning into block 0.
      if (!v ||
          ((m.mode == SimFaultMode::RejectBlock || m.mode == SimFaultMode::VanishAtBlock) && *v > 0xFFFF)) {
        return std::nullopt;
      }
      fault.value = *v;
    }
    // "vanish-at-block:3:5000" gets value 3 and a return after 5000 ms; without the third part
    // returnMs stays empty and the device does not return by itself.
    if (args == 2) {
      fault.returnMs = parseNumber(parts[2]);
      if (!fault.returnMs) {
        return std::nullopt;
      }
    }
    return fault;
  }
  return std::nullopt;
}

// Faults add up: applying one leaves the other modes in force. Repeating a mode with a value
// replaces that value, so "late:0" ends the delay, and a new vanish-at-block without a return time
// also drops an earlier one.
void SimFaults::apply(const SimFault &fault) {
  switch (fault.mode) {
    case SimFaultMode::Silent:
      silent = true;
      break;
    case SimFaultMode::Late:
      lateMs = fault.value;
      break;
    case SimFaultMode::StaleSequence:
      staleSequence = true;
      break;
    case SimFaultMode::ShortBodies:
      shortBodies = true;
      break;
    case SimFaultMode::OversizeBodies:
      oversizeBodies = true;
      break;
    case SimFaultMode::HeadSizeMismatch:
      headSizeMismatch = true;
      break;
    case SimFaultMode::WrongStatus:
      wrongStatus = true;
      break;
    case SimFaultMode::WrongType:
      wrongType = true;
      break;
    case SimFaultMode::UnknownType:
      unknownType = true;
      break;
    case SimFaultMode::RejectBlock:
      rejectBlock = static_cast<std::uint16_t>(fault.value);
      break;
    case SimFaultMode::RefuseStart:
      refuseStart = true;
      break;
    case SimFaultMode::RefuseRevert:
      refuseRevert = true;
      break;
    case SimFaultMode::VanishAtBlock:
      vanishAtBlock = static_cast<std::uint16_t>(fault.value);
      vanishReturnMs = fault.returnMs;
      break;
  }
}

SimVendorConfig simDefaultConfig(SimKind kind, unsigned index) {
  SimVendorConfig c;
  c.kind = kind;
  c.name = std::string("sim-") + simKindName(kind) + "-" + std::to_string(index);
  // Only the low eight bits reach the addresses, while the name keeps the full index: device 257
  // of a kind would share its addresses with device 1.
  const auto low = static_cast<std::uint8_t>(index);
  // The last three hexadecimal digits of the MAC address: a Sferon's lie in
  // 0x0D7..0x9FF, a preamplifier's in 0xA00..0xFFF.
  std::uint16_t hardware = 0;
  switch (kind) {
    case SimKind::Sferon:
      c.firmware = index == 1 ? SimVersion{3, 9} : SimVersion{3, 0};
      c.factory = {3, 0};
      hardware = static_cast<std::uint16_t>(0x100 + low);
      break;
    case SimKind::Dravel:
      c.firmware = {2, 1};
      c.factory = {2, 0};
      hardware = static_cast<std::uint16_t>(0x040 + low);
      break;
    case SimKind::Octrel:
      c.firmware = {3, 4};
      c.factory = {3, 1};
      hardware = static_cast<std::uint16_t>(0xA10 + low);
      break;
  }
  // The first byte marks the address as locally administered and unicast. The kind has a byte of
  // its own, so equal low digits in two kinds do not collide.
  c.facts.macAddress = {0x02,
                        0x4B,
                        0x53,
                        static_cast<std::uint8_t>(kind),
                        static_cast<std::uint8_t>(hardware >> 8),
                        static_cast<std::uint8_t>(hardware)};
  c.facts.ipAddress = {10, 10, static_cast<std::uint8_t>(kind), low};
  return c;
}

// The parameter has been moved from by the time the later members are set, so they read config_,
// which is declared first and therefore initialised first.
SimVendorDevice::SimVendorDevice(SimVendorConfig config)
    : config_(std::move(config)), firmware_(config_.firmware), received_(config_.journalLimit) {
  for (const auto &s : specsOf(config_.kind)) {
    // Skipping the calibration row leaves byte 28 at 0 in all three images.
    if (s.rule == Rule::Calibration) {
      continue;
    }
    for (int id = s.first; id <= s.last; ++id) {
      defaults_[static_cast<std::size_t>(id)] = s.initial;
    }
  }
  powerOn_ = defaults_;
  current_ = defaults_;
}

bool SimVendorDevice::kindHas(std::uint8_t id) const {
  return specFor(config_.kind, id) != nullptr;
}

unsigned SimVendorDevice::channelCount() const {
  return config_.kind == SimKind::Dravel ? 2 : 8;
}

// The body is a three-byte head of format, channel count and 0, then one code per channel. A
// Dravel given the single peak 20 produces 1, 2, 0, 20, 0; surplus peaks are ignored. No fault
// mode is applied here.
std::vector<std::uint8_t> SimVendorDevice::meteringBody(std::span<const std::uint8_t> peaks) const {
  const unsigned n = channelCount();
  std::vector<std::uint8_t> body = {1, static_cast<std::uint8_t>(n), 0};
  for (unsigned i = 0; i < n; ++i) {
    body.push_back(i < peaks.size() ? peaks[i] : 0);
  }
  return body;
}

// Carries out what has fallen due by nowMs. A finished reboot installs the new version and loads
// the power-on values, so unsaved changes are lost at that moment. parameter() and muted() take no
// time and do not settle, so they show the old values until a call that does.
void SimVendorDevice::settle(std::uint64_t nowMs) {
  if (offlineUntilMs_ && nowMs >= *offlineUntilMs_) {
    offlineUntilMs_.reset();
    if (rebooting_) {
      rebooting_ = false;
      firmware_ = versionAfterReboot_;
      current_ = powerOn_;
      muted_ = powerOnMuted_;
    }
  }
  if (vanished_ && vanishedUntilMs_ && nowMs >= *vanishedUntilMs_) {
    comeBack();
  }
}

bool SimVendorDevice::online(std::uint64_t nowMs) {
  settle(nowMs);
  // A reboot may be scheduled for later: until offlineFromMs_ the device still counts as online
  // and goes on answering with its old version. Vanishing is independent of it, and both must be
  // over.
  return !(offlineUntilMs_ && nowMs >= offlineFromMs_) && !vanished_;
}

SimVersion SimVendorDevice::firmware(std::uint64_t nowMs) {
  settle(nowMs);
  return firmware_;
}

std::uint64_t SimVendorDevice::answerOutMs(std::uint64_t nowMs) const {
  // A late answer waits in the host's queue, which only sends for devices
  // that are up: the device stays up a moment past it.
  return faults_.lateMs > 0 ? nowMs + faults_.lateMs + kLateAnswerMarginMs : nowMs;
}

// The version and the values change only in settle, once the silence is over. Any open upload is
// dropped, so its remaining blocks are rejected until a new start.
void SimVendorDevice::startReboot(std::uint64_t fromMs, SimVersion after) {
  rebooting_ = true;
  versionAfterReboot_ = after;
  offlineFromMs_ = fromMs;
  offlineUntilMs_ = fromMs + config_.rebootMs;
  uploading_ = false;
}

void SimVendorDevice::reboot(std::uint64_t nowMs) {
  settle(nowMs);
  // A power cycle during an install or revert keeps the version already chosen; taking firmware_
  // here would undo it. The silent time starts afresh from nowMs.
  startReboot(nowMs, rebooting_ ? versionAfterReboot_ : firmware_);
}

void SimVendorDevice::vanish(std::uint64_t nowMs, std::optional<std::uint32_t> returnAfterMs) {
  vanished_ = true;
  // An earlier return time is cleared first, so vanishing without one lasts until comeBack.
  vanishedUntilMs_.reset();
  if (returnAfterMs) {
    vanishedUntilMs_ = nowMs + *returnAfterMs;
  }
  uploading_ = false;
}

void SimVendorDevice::comeBack() {
  vanished_ = false;
  vanishedUntilMs_.reset();
}

void SimVendorDevice::setTemperatures(std::uint8_t status, std::array<std::uint8_t, 3> codes) {
  temperatureStatus_ = status;
  temperatureCodes_ = codes;
}

// The new values are stored even while the device is offline or silent. A status change made then
// is not reported later, because the next call compares against the status already stored.
std::optional<SimAnswer> SimVendorDevice::changeTemperatures(std::uint8_t status,
                                                             std::array<std::uint8_t, 3> codes,
                                                             std::uint64_t nowMs) {
  // Compared before setTemperatures overwrites the old status; afterwards the two would be equal.
  const bool alarmChanged = status != temperatureStatus_;
  setTemperatures(status, codes);
  if (!alarmChanged || !online(nowMs) || faults_.silent) {
    return std::nullopt;
  }
  return finish(stateImage(9, nowMs), true);
}

SimAnswer SimVendorDevice::stateImage(std::uint16_t type, std::uint64_t nowMs) const {
  SimAnswer a = vendorAnswer(type, true, {}, nowMs);
  // Image and body share their offsets, so parameter n lands in body byte n. Bytes 0 to 3 are left
  // out because they hold the type and status that vendorAnswer wrote. The temperatures follow
  // afterwards, in bytes 72 to 75.
  std::copy(current_.begin() + 4, current_.end(), a.body.begin() + 4);
  a.body[72] = temperatureStatus_;
  std::copy(temperatureCodes_.begin(), temperatureCodes_.end(), a.body.begin() + 73);
  return a;
}

std::optional<std::uint8_t> SimVendorDevice::clampParameter(std::uint8_t id, std::uint8_t value) const {
  const ParameterSpec *s = specFor(config_.kind, id);
  if (s == nullptr) {
    return std::nullopt;
  }
  return hold(*s, value);
}

// Has to run exactly once per answer, since each pass adds the delay again. Type faults touch
// vendor bodies only; delay and size faults apply to Dizidaza answers too.
SimAnswer SimVendorDevice::finish(SimAnswer answer, bool vendorBody) const {
  answer.sendAtMs += faults_.lateMs;
  if (vendorBody && (faults_.wrongType || faults_.unknownType) && answer.body.size() >= 2) {
    const std::uint16_t type = be16(answer.body.data());
    // An unknown type wins over a wrong one. The wrong type must differ from the real one, so 7
    // becomes 19 and any other becomes 7.
    putBe16(answer.body.data(),
            faults_.unknownType ? 0x7777 : static_cast<std::uint16_t>(type == 7 ? 19 : 7));
  }
  // Cutting wins when both size faults are set. Six bytes still include the type and the status;
  // the padded body is 1449 bytes, one more than the limit.
  if (faults_.shortBodies) {
    answer.body.resize(std::min<std::size_t>(answer.body.size(), 6));
  } else if (faults_.oversizeBodies) {
    answer.body.resize(kSimMaxBodySize + 1, 0);
  }
  return answer;
}

// Builds a full-size body with the type in bytes 0-1, the status in bytes 2-3 and four bytes of
// content; the rest stays 0. Status 2 acknowledges and 0 refuses, so the wrong-status fault makes
// a success look like a refusal.
SimAnswer SimVendorDevice::vendorAnswer(std::uint16_t type, bool acknowledged,
                                        std::array<std::uint8_t, 4> bytes4to7, std::uint64_t nowMs) const {
  SimAnswer a;
  a.sendAtMs = nowMs;
  a.vendor = kSimKestovVendor;
  a.body.assign(kSimVendorBodySize, 0);
  putBe16(a.body.data(), type);
  putBe16(a.body.data() + 2, acknowledged && !faults_.wrongStatus ? 2 : 0);
  std::copy(bytes4to7.begin(), bytes4to7.end(), a.body.begin() + 4);
  return a;
}

// The type stays 0 for other vendors and for bodies too short to hold one, but the bytes are kept
// all the same.
void SimJournal::record(const SimVendorId &vendor, const std::uint8_t *body, std::size_t size,
                        std::uint64_t nowMs) {
  SimReceived r;
  r.atMs = nowMs;
  r.vendor = vendor;
  if (vendor == kSimKestovVendor && size >= 2) {
    r.type = be16(body);
  } else if (vendor == kSimDizidazaVendor && size >= 4) {
    r.type = be16(body + 2);
  }
  r.bytes.assign(body, body + size);
  entries_.push_back(std::move(r));
  // Trimming follows the append, so a limit of 0 keeps nothing and still counts each message in
  // dropped_.
  while (entries_.size() > limit_) {
    entries_.pop_front();
    ++dropped_;
  }
}

std::vector<SimAnswer> SimVendorDevice::receive(const SimVendorId &vendor, const std::uint8_t *body,
                                                std::size_t size, std::uint64_t nowMs) {
  // Calling online first also settles the state, so the handlers below see the right firmware and
  // values. A message to an offline device is not even journaled.
  if (!online(nowMs) || body == nullptr) {
    return {};
  }
  const bool kestov = vendor == kSimKestovVendor;
  const bool dizidaza = vendor == kSimDizidazaVendor;
  received_.record(vendor, body, size, nowMs);

  std::vector<SimAnswer> answers = kestov     ? receiveVendor(body, size, nowMs)
                                   : dizidaza ? receiveDizidaza(body, size, nowMs)
                                              : std::vector<SimAnswer>{};
  // Checked only after the request was handled: a silent device still journals, sets parameters
  // and takes uploads.
  if (faults_.silent) {
    return {};
  }
  for (auto &a : answers) {
    a = finish(std::move(a), a.vendor == kSimKestovVendor);
  }
  return answers;
}

std::vector<SimAnswer> SimVendorDevice::receiveVendor(const std::uint8_t *body, std::size_t size,
                                                      std::uint64_t nowMs) {
  // Every request reaches byte 7; a shorter one is not a request.
  if (size < 8) {
    return {};
  }
  const std::uint16_t type = be16(body);
  const std::uint16_t status = be16(body + 2);
  std::vector<SimAnswer> out;
  switch (type) {
    case 7:
      out.push_back(vendorAnswer(
          7, true, {static_cast<std::uint8_t>(config_.kind), firmware_.major, firmware_.minor, 0}, nowMs));
      break;
    case 8:
      out.push_back(stateImage(8, nowMs));
      break;
    // Byte 5 is the id and byte 7 the value. The answer carries the value as held, not as asked:
    // gain 100 on a Dravel comes back as 42.
    case 11: {
      const std::uint8_t id = body[5];
      const auto held = clampParameter(id, body[7]);
      // For an id the kind lacks the answer has status 0 and the value 0, since that byte is never
      // written.
      if (!held) {
        out.push_back(vendorAnswer(11, false, {0, id, 0, parameter(id)}, nowMs));
        break;
      }
      // A microphone's mute switch shares parameter 4 with the gain; the
      // image byte always holds the gain code.
      if (id == 4 && (*held == 64 || *held == 128)) {
        muted_ = *held == 128;
      } else if (id != 28) {
        current_[id] = *held;
      }
      out.push_back(vendorAnswer(11, true, {0, id, 0, *held}, nowMs));
      break;
    }
    case 12: {
      const std::uint8_t what = body[7];
      // Saving and resetting both include the mute state, which lives outside the image. A reset
      // leaves the power-on values alone, so without a later save a reboot brings the old ones
      // back. Other codes change nothing and are refused.
      if (what == 1) {
        powerOn_ = current_;
        powerOnMuted_ = muted_;
      } else if (what == 2) {
        current_ = defaults_;
        muted_ = false;
      }
      out.push_back(vendorAnswer(12, what == 1 || what == 2, {0, 0, 0, what}, nowMs));
      break;
    }
    case 13:
      // A refused start leaves an upload already under way untouched; an accepted one restarts
      // from block 0.
      if (faults_.refuseStart) {
        out.push_back(vendorAnswer(13, false, {0, 0, 0, body[7]}, nowMs));
        break;
      }
      uploading_ = true;
      uploadFailed_ = false;
      nextBlock_ = 0;
      blocksAccepted_ = 0;
      out.push_back(vendorAnswer(13, true, {0, 0, 0, 2}, nowMs));
      break;
    case 14: {
      // Bytes 2-3 of a data block carry its index where answers carry the status.
      const std::uint16_t index = status;
      // Tested before the block is judged, so the fault strikes even without an upload, and the
      // block gets no answer.
      if (faults_.vanishAtBlock && *faults_.vanishAtBlock == index) {
        vanish(nowMs, faults_.vanishReturnMs);
        return {};
      }
      // Blocks must arrive in exact order: after 0 and 1 only 2 is accepted, and a repeated 1
      // fails the upload just as a gap does.
      const bool accepted = uploading_ && !uploadFailed_ && index == nextBlock_ &&
                            !(faults_.rejectBlock && *faults_.rejectBlock == index);
      if (accepted) {
        ++nextBlock_;
        ++blocksAccepted_;
      } else {
        // One bad block spoils the running upload until the next start; outside an upload there is
        // nothing to fail. A rejection still has the acknowledging status, and byte 7 tells the
        // outcome, 2 for accepted and 1 for rejected.
        uploadFailed_ = uploading_;
      }
      out.push_back(vendorAnswer(14, true, {0, 0, 0, static_cast<std::uint8_t>(accepted ? 2 : 1)}, nowMs));
      break;
    }
    case 15: {
      // The end is acknowledged either way, but only an unspoiled upload with at least one block
      // reboots the device. A client learns of the install from the silence and the new version.
      const bool install = uploading_ && !uploadFailed_ && blocksAccepted_ > 0;
      uploading_ = false;
      out.push_back(vendorAnswer(15, true, {}, nowMs));
      if (install) {
        // The version is fixed now and takes effect after the reboot. Without a scripted one the
        // minor number goes up by one, 3.9 to 3.10, and 255 wraps to 0.
        startReboot(answerOutMs(nowMs),
                    config_.uploadVersion.value_or(
                        SimVersion{firmware_.major, static_cast<std::uint8_t>(firmware_.minor + 1)}));
      }
      break;
    }
    case 16:
      if (faults_.refuseRevert) {
        out.push_back(vendorAnswer(16, false, {}, nowMs));
        break;
      }
      out.push_back(vendorAnswer(16, true, {}, nowMs));
      // A revert changes the version but not the saved parameters: the device returns with its
      // power-on values, not with the defaults.
      startReboot(answerOutMs(nowMs), config_.factory);
      break;
    case 19:
      out.push_back(vendorAnswer(
          19, true, {temperatureStatus_, temperatureCodes_[0], temperatureCodes_[1], temperatureCodes_[2]},
          nowMs));
      break;
    default:
      break;
  }
  return out;
}

// Runs the change through the same code as a client's request, so clamping and the mute switch
// behave alike. It bypasses receive, which keeps it out of the journal and leaves finish to be
// applied once, here.
std::optional<SimAnswer> SimVendorDevice::setParameter(std::uint8_t id, std::uint8_t value,
                                                       std::uint64_t nowMs) {
  if (!online(nowMs)) {
    return std::nullopt;
  }
  const std::uint8_t request[8] = {0, 11, 0, 2, 0, id, 0, value};
  auto answers = receiveVendor(request, sizeof request, nowMs);
  // An unknown id still gets a refusal from receiveVendor, so kindHas is needed to suppress it.
  // With the silent fault the value changes although no report goes out.
  if (answers.empty() || !kindHas(id) || faults_.silent) {
    return std::nullopt;
  }
  return finish(std::move(answers.front()), true);
}

std::vector<SimAnswer> SimVendorDevice::receiveDizidaza(const std::uint8_t *body, std::size_t size,
                                                        std::uint64_t nowMs) {
  // The size test comes first and guards both two-byte reads that follow. Another body version
  // gets no answer.
  if (size < 8 || be16(body) != kDizidazaBodyVersion) {
    return {};
  }
  const std::uint16_t query = be16(body + 2);
  const SimStandardFacts &f = config_.facts;
  // Starts an answer of zeros with the body version and type filled in; each case writes its own
  // fields at fixed offsets. The size must therefore reach past the last field: 16 bytes for a
  // 32-bit value at 12, and 12 for a 16-bit one at 8.
  auto answer = [&](std::uint16_t type, std::size_t bodySize) {
    SimAnswer a;
    a.sendAtMs = nowMs;
    a.vendor = kSimDizidazaVendor;
    a.body.assign(bodySize, 0);
    putBe16(a.body.data(), kDizidazaBodyVersion);
    putBe16(a.body.data() + 2, type);
    return a;
  };
  std::vector<SimAnswer> out;
  switch (query) {
    case 0x0081:
      out.push_back(answer(0x0080, 16));
      putBe32(out.back().body.data() + 12, f.sampleRate);
      break;
    case 0x0083:
      out.push_back(answer(0x0082, 16));
      putBe32(out.back().body.data() + 12, f.encoding);
      break;
    case 0x0085:
      out.push_back(answer(0x0084, 16));
      putBe32(out.back().body.data() + 12, f.pullUp);
      break;
    case 0x0021:
      out.push_back(answer(0x0020, 12));
      putBe16(out.back().body.data() + 8, f.clockState);
      break;
    case 0x1008:
      out.push_back(answer(0x1009, 12));
      putBe16(out.back().body.data() + 8, f.locked ? 1 : 0);
      break;
    case 0x0013: {
      // The 28-byte entry starts at byte 12, with the MAC address in body bytes 18 to 23 and the
      // IP address right behind it in 24 to 27, both copied in stored order.
      out.push_back(answer(0x0011, 12 + 28));
      auto &b = out.back().body;
      putBe16(b.data() + 8, 1);
      std::copy(f.macAddress.begin(), f.macAddress.end(), b.begin() + 12 + 6);
      std::copy(f.ipAddress.begin(), f.ipAddress.end(), b.begin() + 12 + 12);
      break;
    }
    case 0x0063:
      // Counted here, before receive applies the silent fault, so requests that get no answer
      // count too.
      ++identifyCount_;
      out.push_back(answer(0x0062, 8));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace hostsim
