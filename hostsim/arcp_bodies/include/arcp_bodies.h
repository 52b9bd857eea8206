// The simulated device's side of ARCP bodies: it reads the requests a device
// gets and builds the responses a device sends, from a description of the
// device. Everything is written here from the byte layouts, with a codec of
// its own (never the client stack's), so a misreading on one side cannot hide
// itself on the other.
//
// Use: describe a device (legacy profile: limits, names, properties, transmit
// channels with formats and names, labels and values, receive channels,
// 2.04 transmit bundles, 2.04 and 2.80 receive bundles, port range and AES67
// state; media profile: the resource counts chain, media transmit and
// receive channels, transmit and receive flows with their segments, display
// groups), read each request with read_request and answer it with
// respond, which looks the opcode up in the table of bodies (`body_table`)
// and pages long answers with status 0x8112 (more to come) and a final
// 0x0001. A request id n names the same entries on every page, so the
// requester's next page query (from the next id) gets the rest.
//
// For the behaviour of a broken or hostile device the functions of `hostile`
// patch a built message: offsets out of range or misaligned, short segments,
// lying counts, chains pointing back, truncation at any byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace arcp_bodies {

using Bytes = std::vector<uint8_t>;

// Statuses a device answers with.
constexpr uint16_t kStatusSuccess = 0x0001;
constexpr uint16_t kStatusMore = 0x8112;
constexpr uint16_t kStatusNotSupported = 0x0031;
constexpr size_t kMaxMessage = 1400;

// A big-endian message under construction; positions are message offsets.
class MessageWriter {
 public:
  MessageWriter(uint16_t version, uint16_t seq, uint16_t opcode, uint16_t status);
  size_t size() const { return bytes_.size(); }
  void u8(size_t at, uint8_t v);
  void u16(size_t at, uint16_t v);
  void u32(size_t at, uint32_t v);
  // Grows the message to at least `size` bytes.
  void reserve_to(size_t size);
  // Appends n zero bytes after padding to `align`; returns their position.
  size_t append(size_t n, size_t align = 1);
  // Appends a text with its NUL; returns its position.
  size_t text(const std::string &s);
  // Appends an extensible-data chain (2-byte aligned, or `align`): each
  // segment's bytes from byte 2 on (its type word first); own and
  // rest-of-chain lengths are filled in. Returns each segment's position.
  std::vector<size_t> chain(const std::vector<Bytes> &segments, size_t align = 2);
  // The finished message, with its size field.
  Bytes finish();

 private:
  Bytes bytes_;
};

// 16-bit words as bytes.
Bytes words(std::initializer_list<uint16_t> w);

struct AudioFormat {
  uint32_t rate = 48000;
  std::vector<uint16_t> encodings{24};
  // Trailing words at 2n + 8 (n = position, 0 for none).
  uint8_t position = 0;
  uint16_t native = 0, pcm_native = 0, pcm_map = 0;
};

struct TxChannel {
  uint16_t id = 0;
  uint16_t flags = 0;
  AudioFormat format;
  std::string name;  // the canonical name
};

struct TxLabel {
  uint16_t id = 0;
  uint16_t channel = 0;
  std::string text;
};

struct TxValue {
  uint16_t first = 0, last = 0, value = 0;
};

struct Property {
  uint16_t key = 0;
  uint32_t value = 0;  // 16-bit keys use the low half
  std::string text;    // key 0x8021
};

struct MediaCounts {
  uint16_t media_type = 3;
  uint16_t intfs = 0, tx_channels = 0, rx_channels = 0, tx_flows = 0, rx_flows = 0, tx_slots = 0,
           rx_slots = 0;
  uint16_t rx_format_lists = 0;
};

struct MediaChannel {
  uint16_t media_type = 3;
  uint16_t media_id = 0;
  uint16_t position = 0;
  uint32_t flags = 0;
  std::string label;   // at 20
  std::string name;    // canonical name, at 30
  AudioFormat format;  // audio
  uint16_t status1 = 0, status2 = 0;
  uint8_t encryption = 0;
  uint16_t display_group = 0;
  uint8_t words = 20;  // element length; fields past it are not written
};

struct MediaTxFlow {
  uint16_t flow_id = 0;
  uint16_t media_type = 3;
  uint16_t media_id = 0;
  uint32_t flags = 0;
  std::string name;
  uint32_t status = 0;
  uint8_t encryption = 0;
  uint16_t transport = 0;           // 3 AES67 (an empty AES67 segment is written), 4 video
  std::vector<uint32_t> addresses;  // IPv4, host order
  uint16_t port = 0;
  uint8_t interface_bits = 0;
  std::vector<uint16_t> slots;       // transmit channel media id per slot
  uint16_t fpp = 0;                  // audio segment
  std::vector<uint16_t> raw_status;  // one value per interface
  std::string group_name;
};

struct RxChannel {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x0100 is set when a value is given
  AudioFormat format;
  std::string sub_channel, sub_device, name;
  uint8_t flow_mask = 0, flow_bits = 0, sub_status = 0;
  std::optional<uint16_t> value;
};

// A 2.04 transmit bundle (0x2200).
struct TxBundle {
  uint16_t flow_id = 0;
  uint16_t flags = 2;
  uint32_t rate = 48000;
  uint16_t encoding = 24;
  std::vector<uint32_t> addresses;  // IPv4, host order
  uint16_t port = 0;
  std::vector<uint16_t> slots;  // transmit channel id per slot
  // The status record, from ARCP version 0x2601.
  uint16_t fpp = 0;
  std::string flow_name;
};

// A receive bundle (0x3200) of version 2.04 or 2.80. Both carry the receive
// channels as (receive channel id, slot from 1) pairs: 2.04 as one channel
// map per slot, 2.80 as a chain of channel maps.
struct RxBundle {
  uint16_t flow_id = 0;
  uint16_t flags = 0;  // bit 14 (the 2.80 form) is set from form_280
  bool form_280 = false;
  uint32_t rate = 48000;
  uint16_t encoding = 24;
  std::vector<uint32_t> addresses;  // IPv4, host order
  uint16_t port = 0;
  uint16_t slots = 0;
  std::vector<std::pair<uint16_t, uint8_t>> channels;
  uint16_t transport = 0;  // 3 AES67 (an empty AES67 segment is written)
  uint32_t status_value = 0;
  uint8_t status_byte = 0;
  uint16_t intf_bits = 0;
};

// A media receive flow (0x3600): element, transport and interface segments.
struct MediaRxFlow {
  uint16_t flow_id = 0;
  uint16_t media_type = 3;
  uint16_t media_id = 0;
  uint32_t flags = 0;
  std::string name;
  uint16_t transport = 0;
  uint16_t slots = 0;
  std::vector<std::pair<uint16_t, uint8_t>> channels;  // (receive channel media id, slot)
  std::vector<uint32_t> addresses;
  uint16_t port = 0;
  uint8_t interface_bits = 0;
  std::string group_name;
};

// The subscription of a media receive channel (0x3400).
struct MediaSubscription {
  std::string channel, device;  // both written, or neither when either is empty
  uint8_t status = 0, flow_mask = 0, flow_bits = 0;
};

struct DisplayGroup {
  uint16_t id = 0;
  std::string name;
};

struct Device {
  uint16_t arcp_version = 0x2809;
  uint16_t capability_flags = 0;
  // Legacy limits (capabilities 0x1000).
  uint16_t tx_channel_count = 0, rx_channel_count = 0, tx_slots = 0, rx_slots = 0;
  uint16_t tx_flows = 0, rx_flows = 0, tx_labels = 0, interfaces = 1;
  uint32_t status = 0;
  uint16_t error_flags = 0, error_fields = 0, max_display_group = 0;
  std::vector<MediaCounts> media;  // the counts chain (capability 0x1000)
  // Names (0x1002, 0x1003); empty default or advertised name: absent.
  std::string name, default_name, advertised_name;
  uint32_t router_version = 0x01020300;
  uint16_t names_start = 0;  // 0x1003 byte 10
  // Properties.
  std::vector<std::pair<uint16_t, uint16_t>> prop_avail;
  std::vector<Property> properties;
  // Legacy channels and labels.
  std::vector<TxChannel> tx_channels;
  std::vector<TxLabel> labels;
  std::vector<TxValue> tx_values;
  // Media profile.
  std::vector<MediaChannel> media_tx_channels;
  std::vector<MediaTxFlow> media_tx_flows;
  std::vector<DisplayGroup> display_groups;
  // Media receive channels: the channel element, its subscription and, for
  // audio, its value (flags bit 0x100).
  std::vector<MediaChannel> media_rx_channels;
  std::vector<MediaSubscription> media_rx_subscriptions;  // by index of media_rx_channels
  std::vector<uint16_t> media_rx_values;                  // by index; audio only
  // Legacy receive channels and transmit bundles.
  std::vector<RxChannel> rx_channels;
  std::vector<TxBundle> tx_bundles;
  std::vector<RxBundle> rx_bundles;
  std::vector<MediaRxFlow> media_rx_flows;
  // Receive port range (0x3300) and AES67 state (0x2320, 0x3320).
  uint16_t rx_port_first = 0, rx_port_second = 0;
  bool rx_port_unicast = false;  // write the unicast ports at 18 and 20
  uint16_t unicast_first = 0, unicast_second = 0;
  bool tx_aes67 = false, rx_aes67 = false;
  // At most this many entries per page (0: as many as fit in 1400 bytes).
  size_t page_entries = 0;
  // The id a 0x2011 answer gives the new label.
  uint16_t next_label_id = 1;
  // 0x1000 is answered with a bare header and status 0x0601: the device describes nothing.
  bool describes_nothing = false;
};

// The profiles of the simulated devices, with the options of their
// capability answer.
struct ProfileOptions {
  bool names_by_1003 = false;      // flag 0x100: names and version records (0x1003) instead of 0x1002
  bool channel_values = false;     // flag 0x200: per-channel values (0x2032), one per channel
  bool names_step = true;          // status bit 0x20000: the client asks for the names
  bool describes_nothing = false;  // a bare 0x0601 answer to 0x1000
};
// Adds a transmit channel of the default format (48 kHz, 24 bit) to `d`.
TxChannel &add_tx_channel(Device &d, uint16_t id, uint16_t flags, std::string name);
// A legacy device (the preamplifier): `channels` transmit channels "CH1".. of
// 48 kHz, 24 bit, twice as many labels, two transmit flows.
Device legacy_profile(const std::string &name, uint16_t channels = 8, ProfileOptions options = {});
// A media device (the microphones): audio transmit channels "Mic1".. then
// video channels "Video1".., described as media resources.
Device media_profile(const std::string &name, uint16_t audio, uint16_t video = 0,
                     ProfileOptions options = {true, false, true, false});

// What a device receives.
struct Range {
  uint16_t first = 0, last = 0;
};
struct MediaRange {
  uint16_t media_type = 0, first = 0, last = 0;
};
struct LabelChange {
  uint16_t label_id = 0, channel_id = 0;
  std::optional<std::string> text;
};
struct ResourceLabel {
  uint16_t media_id = 0, media_type = 0;
  std::optional<std::string> text;
};
struct Request {
  uint16_t version = 0, seq = 0, opcode = 0, status = 0;
  std::vector<Range> ranges;                   // range queries and id lists
  std::vector<MediaRange> media_ranges;        // media range queries
  std::vector<uint16_t> keys;                  // property queries
  std::vector<LabelChange> labels;             // 0x2011, 0x2013
  std::vector<ResourceLabel> resource_labels;  // 0x2438
};
// Null for a datagram that is not a well-formed request of its opcode (short,
// size field not the datagram's length, status not 0, a body that does not
// fit its counts, a text that does not end inside the message).
std::optional<Request> read_request(const Bytes &datagram);

// Whether a range query names id (an id list entry {0, n}, a range {a, b},
// or {n, 0}: everything from n on).
bool ranges_name(const std::vector<Range> &ranges, uint16_t id);
bool media_ranges_name(const std::vector<MediaRange> &ranges, uint16_t media_type, uint16_t id);

// What a request changes on the device, applied after its answer was built:
// 0x2011 adds a label with next_label_id; 0x2013 takes the channel's labels
// off it and, with a text, gives it the label of that id or text (moved from
// another channel) or a new one; 0x2438 sets (or clears, without a text) a
// media channel's label, taking the same label off any other channel of its
// media type. Later answers carry the change.
void apply(Device &d, const Request &r);
// The id the next new label gets: next_label_id or the first free id after it.
uint16_t free_label_id(const Device &d);

// The table of bodies: one entry per opcode the simulated device answers.
struct BodyEntry {
  uint16_t opcode;
  const char *what;
  Bytes (*build)(const Device &, const Request &);
};
const std::vector<BodyEntry> &body_table();
// The response to a request: the table's body, or a bare header with status
// 0x0031 for an opcode it does not hold.
Bytes respond(const Device &device, const Request &request);

// A broken or hostile device: patches of a built message.
namespace hostile {
void set_u8(Bytes &m, size_t at, uint8_t v);
void set_u16(Bytes &m, size_t at, uint16_t v);
// The offset field at `at` points at the message's end (out of range).
void offset_out_of_range(Bytes &m, size_t at);
// The offset field at `at` is made odd.
void offset_misaligned(Bytes &m, size_t at);
// The segment at `at` claims `own` words (and a rest of chain of `rest`).
void segment_lengths(Bytes &m, size_t at, uint8_t own, uint8_t rest);
// Cut to n bytes, the size field saying n.
Bytes truncated(const Bytes &m, size_t n);
// Cut to n bytes, the size field left as it was (a datagram shorter than it
// claims).
Bytes cut_keep_size(const Bytes &m, size_t n);
}  // namespace hostile

}  // namespace arcp_bodies
