// Writers, validator and readers of the IPC messages. Every offset below is
// from the start of the datagram; the layouts change at the versions named
// in conmon_ipc.h.
#include "conmon_ipc.h"

#include <algorithm>
#include <cstring>

#include "conmon_bytes.h"

using conmon_bytes::get_be16;
using conmon_bytes::load_host16;
using conmon_bytes::load_host32;
using conmon_bytes::put_be16;
using conmon_bytes::store_host16;
using conmon_bytes::store_host32;

namespace {

// Width of a name field on the wire, terminator included. Offsets written as plain numbers, such
// as 44 after a name at 12, rest on it being 32.
constexpr size_t kNameField = DAVED_NAME_SIZE;
constexpr size_t kOldNetworkRecord = 88;
// End of the last field that read_sized_network takes: word_100 at 32 plus four bytes. A sized
// record may be longer, but not shorter.
constexpr size_t kNetworkRecordMin = 36;
constexpr size_t kOldSubscriptionRecord = 48;
constexpr size_t kSubscriptionRecord = 72;

// Control form of SEND_MESSAGE.
constexpr size_t kSendControlTarget = 20;
// The target name starts at 20 and fills 32 bytes, so the ConMon head follows at 52. The head
// takes 24 bytes, which puts the body at 76; in the channel form the same 24 bytes lead from 12 to
// 36.
constexpr size_t kSendControlHead = 52;
constexpr size_t kSendControlBody = 76;
// Channel form.
constexpr size_t kSendChannelHead = 12;
constexpr size_t kSendChannelBody = 36;

constexpr size_t kChannelMessageHead = 16;
constexpr size_t kMonitoringSender = 16;
// A monitoring message puts a 32-byte sender name at 16, ahead of the head, which moves the head
// from 16 to 48.
constexpr size_t kMonitoringHead = 48;

const uint8_t *bytes_of(const void *message) {
  return static_cast<const uint8_t *>(message);
}

// Copies a name of at most max_chars characters into a zeroed field.
size_t put_name(uint8_t *field, const char *name, size_t max_chars) {
  // A null name leaves the field as the caller zeroed it, so it goes out as an empty name.
  if (!name) {
    return 0;
  }
  // Callers pass kNameField - 1, so even a name that is too long leaves the last zeroed byte of
  // the field as its terminator.
  const size_t n = strnlen(name, max_chars);
  std::memcpy(field, name, n);
  return n;
}

// Copies a fixed name field, always terminated within out_size.
void get_name(const uint8_t *field, size_t field_size, char *out, size_t out_size) {
  // out_size must be at least 1, or the subtraction wraps. Keeping one byte back leaves room for
  // the terminator when the field holds none.
  const size_t limit = std::min(field_size, out_size - 1);
  const size_t n = strnlen(reinterpret_cast<const char *>(field), limit);
  std::memcpy(out, field, n);
  // Clears the whole tail and not just one byte, so nothing left over from an earlier use of the
  // buffer stays behind the name.
  std::memset(out + n, 0, out_size - n);
}

// kUnterminated means that all 32 bytes arrived without a zero among them; kCut means that the
// datagram ended before a zero was found. The two lead to different status codes in name_status.
enum class NameCheck { kTerminated, kUnterminated, kCut };

// Looks for the terminator of the name field at `offset`, within the field
// and within the datagram: a field that the datagram cuts before its
// terminator is never read past the end.
NameCheck check_name(const uint8_t *m, size_t length, size_t offset, size_t *name_length) {
  // Must come before the subtraction below, which would wrap for an offset past the end and give
  // memchr far too much room.
  if (offset >= length) {
    return NameCheck::kCut;
  }
  const size_t room = std::min(kNameField, length - offset);
  const void *nul = std::memchr(m + offset, 0, room);
  if (nul) {
    if (name_length) {
      *name_length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (m + offset));
    }
    return NameCheck::kTerminated;
  }
  return room == kNameField ? NameCheck::kUnterminated : NameCheck::kCut;
}

// Call this only for a failed check: kTerminated would come out as INVALID_SIZE too. A full field
// without terminator is bad data, a cut one is a size error.
uint16_t name_status(NameCheck check) {
  return check == NameCheck::kUnterminated ? CONMON_IPC_STATUS_INVALID_DATA : CONMON_IPC_STATUS_INVALID_SIZE;
}

// A ConMon head at `offset` (already inside the datagram) must hold at least
// itself and end within the datagram.
uint16_t check_head(const uint8_t *m, size_t length, size_t offset) {
  // The head's total size is big-endian, while the IPC words around it are in host order. For a
  // head at 12 in a 36-byte datagram, a total of 24 passes and 25 fails, since 12 + 25 exceeds 36.
  // Bytes after the head's total are accepted.
  const uint32_t total = get_be16(m + offset + CONMON_MESSAGE_HEAD_OFFSET_TOTAL_SIZE);
  if (total < CONMON_MESSAGE_HEAD_SIZE || offset + total > length) {
    return CONMON_IPC_STATUS_INVALID_DATA;
  }
  // Stands for success. Callers return it beside a plain 0, and conmon_ipc_read_channel_message
  // compares it with 0, so the constant has to stay zero.
  return CONMON_IPC_STATUS_REQUEST;
}

// A response is checked by its record arithmetic and a request by its name. The response form
// turns on the version, since from CONMON_IPC_VERSION_NETWORKS_V2 on the message states its own
// record size and first offset.
uint16_t validate_connect(const uint8_t *m, size_t length, uint16_t version, uint16_t kind) {
  if (kind == CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  if (kind == CONMON_IPC_STATUS_RESPONSE) {
    if (version < CONMON_IPC_VERSION_NETWORKS_V2) {
      if (length < 56) {
        return CONMON_IPC_STATUS_INVALID_SIZE;
      }
      const uint32_t count = load_host16(m + 54);
      // The length must match exactly: two old records need 56 + 88 * 2 = 232 bytes.
      return length != 56 + kOldNetworkRecord * count ? CONMON_IPC_STATUS_INVALID_DATA : 0;
    }
    if (length < 324) {
      return CONMON_IPC_STATUS_INVALID_SIZE;
    }
    // Widened before the multiplication below: two uint16_t factors would be promoted to int, and
    // 65535 * 65535 overflows that.
    const uint64_t count = load_host16(m + 310);
    const uint64_t record_size = load_host16(m + 312);
    const uint64_t first = load_host16(m + 314);
    // With 2 records of 36 bytes starting at 324, the length has to be 396.
    return length != count * record_size + first ? CONMON_IPC_STATUS_INVALID_DATA : 0;
  }
  size_t name_length = 0;
  const NameCheck check = check_name(m, length, CONMON_IPC_HEADER_SIZE, &name_length);
  if (check != NameCheck::kTerminated) {
    return name_status(check);
  }
  return length < CONMON_IPC_HEADER_SIZE + name_length + 1 ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
}

uint16_t validate_register(const uint8_t *m, size_t length, uint16_t version, uint16_t kind) {
  if (kind == CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  if (kind == CONMON_IPC_STATUS_RESPONSE) {
    return 0;
  }
  // The port word at 14 arrived with CONMON_IPC_VERSION_PORTS and makes the request two bytes
  // longer. This check has to precede the loads at 10 and 12.
  if (length < (version < CONMON_IPC_VERSION_PORTS ? 14u : 16u)) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  // Channel type 0 passes here, unlike in a subscribe request, which goes through
  // is_remote_channel. Direction can be 0 or 1.
  if (load_host16(m + 10) > CONMON_CHANNEL_TYPE_MONITORING || load_host16(m + 12) > 1) {
    return CONMON_IPC_STATUS_INVALID_DATA;
  }
  return 0;
}

// Leaves out type 0, which in SEND_MESSAGE selects the control form.
bool is_remote_channel(uint16_t type) {
  return type >= 1 && type <= CONMON_CHANNEL_TYPE_MONITORING;
}

// Room for `count` subscription records of the message's version.
uint16_t check_subscription_records(const uint8_t *m, size_t length, uint16_t version) {
  // The count word itself must have arrived.
  if (length < 12) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  const uint32_t count = load_host16(m + 10);
  // The first record starts at 12, or at 16 in the newer form. For two records that asks for 108
  // or 160 bytes. Even a count of 65535 stays far below the 32-bit limit.
  const uint32_t need = version < CONMON_IPC_VERSION_PORTS ? 12 + kOldSubscriptionRecord * count
                                                           : 16 + kSubscriptionRecord * count;
  // Only a shortage is an error; bytes after the last record are accepted, unlike in the network
  // messages, where the length has to match.
  return length < need ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
}

uint16_t validate_subscribe(const uint8_t *m, size_t length, uint16_t version, uint16_t opcode,
                            uint16_t kind) {
  if (kind == CONMON_IPC_STATUS_RESPONSE) {
    // An unsubscribe response carries no records to check, and a subscribe response of bare header
    // size is accepted as one without a payload.
    if (opcode == CONMON_IPC_OPCODE_UNSUBSCRIBE || length < 11) {
      return 0;
    }
    return check_subscription_records(m, length, version);
  }
  if (kind == CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  const bool ports = version >= CONMON_IPC_VERSION_PORTS;
  // Covers the fixed words, so that the channel type at 10 can be loaded. How far the name reaches
  // is left to check_name.
  if (length < (ports ? 16u : 14u)) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  if (!is_remote_channel(load_host16(m + 10))) {
    return CONMON_IPC_STATUS_INVALID_DATA;
  }
  // The port word at 12 pushes the name to 14 in the newer form. A sender may cut the field after
  // its terminator, so the full 32 bytes need not be there.
  const NameCheck check = check_name(m, length, ports ? 14 : 12, nullptr);
  return check == NameCheck::kTerminated ? 0 : name_status(check);
}

uint16_t validate_send(const uint8_t *m, size_t length, uint16_t kind) {
  if (kind == CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  if (kind == CONMON_IPC_STATUS_RESPONSE) {
    return 0;
  }
  // 36 is the smaller of the two forms' minimum sizes. It covers the channel word and, for the
  // channel form, the complete head at 12; the control form is measured again below.
  if (length < kSendChannelBody) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  const uint16_t channel = load_host16(m + 10);
  if (channel != 0) {
    if (channel > CONMON_CHANNEL_TYPE_MONITORING) {
      return CONMON_IPC_STATUS_INVALID_DATA;
    }
    return check_head(m, length, kSendChannelHead);
  }
  // check_name keeps itself inside the datagram, so it may run before the 76-byte test. Every
  // failure here is INVALID_DATA, without the size/data split that name_status makes elsewhere.
  if (check_name(m, length, kSendControlTarget, nullptr) != NameCheck::kTerminated ||
      length < kSendControlBody) {
    return CONMON_IPC_STATUS_INVALID_DATA;
  }
  return check_head(m, length, kSendControlHead);
}

uint16_t validate_channel_request(const uint8_t *m, size_t length, uint16_t kind) {
  if (kind == CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  if (kind == CONMON_IPC_STATUS_RESPONSE) {
    return 0;
  }
  // 40 is the head offset 16 plus the 24 bytes of the head, which check_head relies on being
  // there.
  if (length < 40) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  if (!is_remote_channel(load_host16(m + 10))) {
    return CONMON_IPC_STATUS_INVALID_DATA;
  }
  return check_head(m, length, 16);
}

uint16_t validate_networks(const uint8_t *m, size_t length, uint16_t version, uint16_t kind) {
  if (kind != CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  const bool sized = version >= CONMON_IPC_VERSION_NETWORKS_V2;
  if (length < (sized ? 16u : 12u)) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  const uint32_t count = load_host16(m + 10);
  // The record size is fixed at 36 here, while a connect response states its own. Two records make
  // 16 + 72 = 88 bytes, or 12 + 176 = 188 in the old form.
  const uint32_t want = sized ? 16 + kNetworkRecordMin * count : 12 + kOldNetworkRecord * count;
  return length != want ? CONMON_IPC_STATUS_INVALID_DATA : 0;
}

uint16_t validate_event_with_head(const uint8_t *m, size_t length, uint16_t kind, size_t head_offset) {
  if (kind != CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  // check_head reads the total size inside the head without a bounds test of its own, so the head
  // has to be complete first.
  if (length < head_offset + CONMON_MESSAGE_HEAD_SIZE) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  return check_head(m, length, head_offset);
}

uint16_t validate_0520(const uint8_t *m, size_t length, uint16_t kind) {
  if (kind != CONMON_IPC_STATUS_EVENT) {
    return CONMON_IPC_STATUS_INVALID_STATUS;
  }
  if (length < 20) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  // Two counted runs follow the 20 fixed bytes, with 16 and 8 bytes per entry. Counts of 2 and 3
  // give 20 + 32 + 24 = 76. The casts keep the products unsigned and 32 bits wide.
  const uint32_t want = 20 + 16 * uint32_t{load_host16(m + 14)} + 8 * uint32_t{load_host16(m + 16)};
  return length != want ? CONMON_IPC_STATUS_INVALID_DATA : 0;
}

uint16_t at_least(size_t length, size_t minimum) {
  return length < minimum ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
}

// ---- Network records ----

void read_old_network(const uint8_t *r, conmon_network *out) {
  // The old record holds the same values in another order and starts them elsewhere. It has
  // nothing for word_96 and word_100, which stay at the zero that read_networks set.
  out->interface_index = load_host32(r + 64);
  out->word_68 = load_host32(r + 0);
  out->link = load_host16(r + 74);
  out->word_76 = load_host32(r + 68);
  out->word_80 = load_host16(r + 72);
  out->word_84 = load_host32(r + 76);
  out->ip_address = load_host32(r + 80);
  out->word_92 = load_host32(r + 84);
}

// The 36 bytes are packed: word_76 sits at offset 10, which is no multiple of four. Overlaying a
// struct would misplace it, so each field is loaded by offset.
void read_sized_network(const uint8_t *r, conmon_network *out) {
  out->interface_index = load_host32(r + 0);
  out->word_68 = load_host32(r + 4);
  out->link = load_host16(r + 8);
  out->word_76 = load_host32(r + 10);
  out->word_80 = load_host16(r + 14);
  out->word_84 = load_host32(r + 16);
  out->ip_address = load_host32(r + 20);
  out->word_92 = load_host32(r + 24);
  out->word_96 = load_host32(r + 28);
  out->word_100 = load_host32(r + 32);
}

// Reads up to two records of the version's form. Old records follow each
// other from `first`; sized ones take their size and first offset from the
// message, and a record is read only when all 36 bytes the reader takes lie
// within the message's length (sums in 32 bits, so nothing wraps).
void read_networks(const uint8_t *m, uint16_t version, uint32_t count, uint32_t first, uint32_t record_size,
                   conmon_networks *out) {
  // Clearing first is what gives skipped records and unused slots a defined content.
  std::memset(out, 0, sizeof *out);
  const uint32_t length = conmon_ipc_get_length(m);
  const uint32_t stored = std::min<uint32_t>(count, CONMON_MAX_NETWORKS);
  // Set before any record is read: a record that fails its bounds test below still counts and
  // shows up as zeros.
  out->num_networks = static_cast<uint16_t>(stored);
  for (uint32_t i = 0; i < stored; ++i) {
    if (version < CONMON_IPC_VERSION_NETWORKS_V2) {
      const uint32_t at = first + i * kOldNetworkRecord;
      if (at + kOldNetworkRecord <= length) {
        read_old_network(m + at, &out->networks[i]);
      }
    } else if (record_size >= kNetworkRecordMin) {
      // The step is the sender's record size, not 36. With first 324 and size 40, record 1 is read
      // at 364 and the four extra bytes of record 0 are passed over.
      const uint64_t at = uint64_t{first} + uint64_t{i} * record_size;
      if (at + kNetworkRecordMin <= length) {
        read_sized_network(m + at, &out->networks[i]);
      }
    }
  }
}

// ---- Subscription records ----

struct SubscriptionLayout {
  uint32_t records;      // offset of the first record
  uint32_t record_size;  // 48 or 72
  uint16_t count;        // cut to the records inside the length
  uint16_t kind;
};

// Works out where the records lie for both subscription readers, so the count that one reports and
// the index limit that the other applies agree. It takes the length from the message header, which
// conmon_ipc_validate has matched to the received size if it ran before.
void subscription_layout(const uint8_t *m, SubscriptionLayout *out) {
  const uint32_t length = conmon_ipc_get_length(m);
  const bool ports = conmon_ipc_get_version(m) >= CONMON_IPC_VERSION_PORTS;
  *out = {};
  // The older form has no kind word, so its records are reported as RX.
  out->kind = CONMON_IPC_SUBSCRIPTIONS_KIND_RX;
  out->records = ports ? 16 : 12;
  out->record_size = ports ? kSubscriptionRecord : kOldSubscriptionRecord;
  // A response too short for the count (and, from 0x1100, the kind) carries no records.
  if (length < out->records) {
    return;
  }
  if (ports) {
    out->kind = load_host16(m + 12);
  }
  // The test above keeps this subtraction from wrapping. A 100-byte message in the newer form
  // holds (100 - 16) / 72 = 1 whole record, so a stated count of 2 is cut to 1.
  const uint32_t fit = (length - out->records) / out->record_size;
  out->count = static_cast<uint16_t>(std::min<uint32_t>(load_host16(m + 10), fit));
}

// Every slot is read whatever the count says, so the full block must lie inside the record. It
// starts at 52 of 72 bytes, and the 20 left are 4 + 8 * 2: more than two slots would run past the
// record.
void read_endpoints(const uint8_t *p, conmon_endpoint_addresses *out) {
  out->count = std::min<uint16_t>(load_host16(p), CONMON_MAX_ENDPOINTS);
  // Drops bits that have no slot, so the mask never names an endpoint outside the array.
  out->valid_mask = static_cast<uint16_t>(load_host16(p + 2) & ((1u << CONMON_MAX_ENDPOINTS) - 1));
  for (int i = 0; i < CONMON_MAX_ENDPOINTS; ++i) {
    // Each entry takes 8 bytes: address at 0, port at 4, and two bytes at 6 that are not read.
    const uint8_t *e = p + 4 + 8 * i;
    out->endpoints[i].addr = load_host32(e);
    out->endpoints[i].port = load_host16(e + 4);
    out->endpoints[i].pad = 0;
  }
}

}  // namespace

extern "C" {

// ---- Writers ----

aud_error_t conmon_ipc_write_simple_request(void *buffer, uint16_t version, uint16_t seqnum,
                                            uint16_t opcode) {
  if (!buffer) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The message is nothing but its header, so the length word equals the header size.
  conmon_ipc_write_header(buffer, version, CONMON_IPC_HEADER_SIZE, seqnum, opcode, CONMON_IPC_STATUS_REQUEST);
  return AUD_SUCCESS;
}

aud_error_t conmon_ipc_write_connect_request(void *buffer, uint16_t version, uint16_t seqnum,
                                             const char *name, uint16_t connect_word) {
  if (!buffer) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint8_t *b = static_cast<uint8_t *>(buffer);
  // Clears the longest form for every version, so the buffer needs 44 bytes even when the message
  // turns out shorter. The name's terminator comes from here too.
  std::memset(b, 0, 44);
  size_t length;
  if (version < CONMON_IPC_VERSION_CONNECT_V2) {
    // The old form ends right after the name's terminator: "abc" gives 10 + 3 + 1 = 14 bytes, a
    // null name 11.
    length = CONMON_IPC_HEADER_SIZE + put_name(b + 10, name, kNameField - 1) + 1;
  } else {
    put_name(b + 10, name, kNameField - 1);
    // Sits behind the full 32-byte name field, which is why this form has a fixed length however
    // short the name is.
    store_host16(b + 42, connect_word);
    length = 44;
  }
  // Written last, because the clearing above covers the header bytes and the length is known only
  // now.
  conmon_ipc_write_header(b, version, static_cast<uint16_t>(length), seqnum, CONMON_IPC_OPCODE_CONNECT,
                          CONMON_IPC_STATUS_REQUEST);
  return AUD_SUCCESS;
}

// Registering and deregistering share one layout and differ in the opcode alone. Type and
// direction are stored as given; validate_register is where their ranges are tested.
aud_error_t conmon_ipc_write_register_messages_request(void *buffer, uint16_t version, uint16_t seqnum,
                                                       int do_register, uint16_t type, uint16_t direction,
                                                       uint16_t port) {
  if (!buffer) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint8_t *b = static_cast<uint8_t *>(buffer);
  const bool ports = version >= CONMON_IPC_VERSION_PORTS;
  const uint16_t length = ports ? 16 : 14;
  std::memset(b, 0, length);
  store_host16(b + 10, type);
  store_host16(b + 12, direction);
  if (ports) {
    store_host16(b + 14, port);
  }
  conmon_ipc_write_header(b, version, length, seqnum,
                          do_register ? CONMON_IPC_OPCODE_REGISTER : CONMON_IPC_OPCODE_DEREGISTER,
                          CONMON_IPC_STATUS_REQUEST);
  return AUD_SUCCESS;
}

namespace {

// Builds both the subscribe and the unsubscribe request. The buffer needs 56 bytes whatever the
// version and name, since that much is cleared.
aud_error_t write_subscription_request(void *buffer, uint16_t version, uint16_t seqnum, uint16_t opcode,
                                       uint16_t type, const char *name, uint16_t port) {
  if (!buffer) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint8_t *b = static_cast<uint8_t *>(buffer);
  const bool ports = version >= CONMON_IPC_VERSION_PORTS;
  // The longest form: name field start + 31 characters + terminator + ten bytes.
  std::memset(b, 0, 14 + kNameField + 10);
  store_host16(b + 10, type);
  size_t n;
  if (ports) {
    store_host16(b + 12, port);
    n = put_name(b + 14, name, kNameField - 1);
  } else {
    n = put_name(b + 12, name, kNameField - 1);
  }
  // Name start, characters, terminator and ten zero bytes: 14 + n + 1 + 10 is 25 + n, and the
  // older form starts two bytes earlier. "abc" gives 28 in the newer form, and the longest name of
  // 31 gives 56, just what was cleared.
  const size_t length = (ports ? 25 : 23) + n;
  conmon_ipc_write_header(b, version, static_cast<uint16_t>(length), seqnum, opcode,
                          CONMON_IPC_STATUS_REQUEST);
  return AUD_SUCCESS;
}

}  // namespace

aud_error_t conmon_ipc_write_subscribe_request(void *buffer, uint16_t version, uint16_t seqnum, uint16_t type,
                                               const char *name, uint16_t port) {
  return write_subscription_request(buffer, version, seqnum, CONMON_IPC_OPCODE_SUBSCRIBE, type, name, port);
}

aud_error_t conmon_ipc_write_unsubscribe_request(void *buffer, uint16_t version, uint16_t seqnum,
                                                 uint16_t type, const char *name, uint16_t port) {
  return write_subscription_request(buffer, version, seqnum, CONMON_IPC_OPCODE_UNSUBSCRIBE, type, name, port);
}

// Channel 0 selects the control form, which adds timeout and target ahead of the head; any other
// channel uses the short form and ignores both arguments. The buffer needs room for 76 or 36 bytes
// plus the body.
aud_error_t conmon_ipc_write_send_message(void *buffer, uint16_t version, uint16_t seqnum, uint16_t channel,
                                          const aud_utime_t *timeout, const char *target,
                                          uint16_t message_class, const conmon_vendor_id_t *vendor_id,
                                          const void *body, uint16_t body_size) {
  if (!buffer || (!body && body_size != 0)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  uint8_t *b = static_cast<uint8_t *>(buffer);
  const bool control = channel == 0;
  const size_t head_at = control ? kSendControlHead : kSendChannelHead;
  const size_t body_at = control ? kSendControlBody : kSendChannelBody;
  // Clears up to the body only. A missing timeout, target or vendor id therefore goes out as
  // zeros.
  std::memset(b, 0, body_at);
  // The length given here covers the message without its body and is replaced once the body is in
  // place.
  conmon_ipc_write_header(b, version, static_cast<uint16_t>(body_at), seqnum, CONMON_IPC_OPCODE_SEND_MESSAGE,
                          CONMON_IPC_STATUS_REQUEST);
  store_host16(b + 10, channel);
  if (control) {
    if (timeout) {
      // Seconds and microseconds are cut to 32 bits each, the width of their fields.
      store_host32(b + 12, static_cast<uint32_t>(timeout->secs));
      store_host32(b + 16, static_cast<uint32_t>(timeout->usecs));
    }
    put_name(b + kSendControlTarget, target, kNameField - 1);
  }
  auto *head = reinterpret_cast<conmon_message_head *>(b + head_at);
  conmon_message_head_set_message_class(head, message_class);
  if (vendor_id) {
    conmon_message_head_set_vendor_id(head, vendor_id);
  }
  // By now the header and head are in the buffer, so a refusal here leaves it changed, while the
  // checks at the top return with it untouched. The test has to precede the copy, which it bounds.
  if (body_size > CONMON_MESSAGE_BODY_MAX_SIZE) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  conmon_message_head_set_body_size(head, body_size);
  if (body_size) {
    std::memcpy(b + body_at, body, body_size);
  }
  // A 100-byte body in the control form gives 76 + 100 = 176.
  store_host16(b + CONMON_IPC_OFFSET_LENGTH, static_cast<uint16_t>(body_at + body_size));
  return AUD_SUCCESS;
}

// ---- Validator ----

uint16_t conmon_ipc_validate(const void *message, size_t size) {
  const uint8_t *m = bytes_of(message);
  // No header field can be read before this holds.
  if (!m || size < CONMON_IPC_HEADER_SIZE) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  const uint16_t version = conmon_ipc_get_version(m);
  if (version < CONMON_IPC_VERSION_MIN || version > CONMON_IPC_VERSION_MAX) {
    return CONMON_IPC_STATUS_INVALID_VERSION;
  }
  const size_t length = conmon_ipc_get_length(m);
  // From here on length and size are the same, so the checks below need only one of them. The
  // readers take their length from the header, and this match is what ties it to the bytes
  // received.
  if (length != size) {
    return CONMON_IPC_STATUS_INVALID_SIZE;
  }
  const uint16_t kind = conmon_ipc_get_status(m) & CONMON_IPC_STATUS_MASK;
  // Returns before the opcode is looked at, so the payload of such a message has not been checked
  // in any way.
  if (kind > CONMON_IPC_STATUS_EVENT) {
    return 0;  // an error response is used as it stands
  }
  const uint16_t opcode = conmon_ipc_get_opcode(m);
  switch (opcode) {
    // For these opcodes the header checks above are all there is, whatever the kind and payload.
    case CONMON_IPC_OPCODE_KEEPALIVE:
    case CONMON_IPC_OPCODE_DISCONNECT:
    case CONMON_IPC_OPCODE_TX_SUBSCRIPTIONS:
    case CONMON_IPC_OPCODE_0321:
    case CONMON_IPC_OPCODE_CLEAR_REMOTE:
      return 0;
    case CONMON_IPC_OPCODE_CONNECT:
      return validate_connect(m, length, version, kind);
    case CONMON_IPC_OPCODE_DEVICE_NAME:
      // 42 is the 10-byte header plus a 32-byte name field. The long name below needs 10 + 256 =
      // 266 in the same way.
      return at_least(length, 42);
    case CONMON_IPC_OPCODE_0210:
      return at_least(length, 12);
    case CONMON_IPC_OPCODE_REGISTER:
    case CONMON_IPC_OPCODE_DEREGISTER:
      return validate_register(m, length, version, kind);
    case CONMON_IPC_OPCODE_SUBSCRIBE:
    case CONMON_IPC_OPCODE_UNSUBSCRIBE:
      return validate_subscribe(m, length, version, opcode, kind);
    case CONMON_IPC_OPCODE_SEND_MESSAGE:
      return validate_send(m, length, kind);
    case CONMON_IPC_OPCODE_0401:
      return validate_channel_request(m, length, kind);
    case CONMON_IPC_EVENT_NETWORKS:
      return validate_networks(m, length, version, kind);
    case CONMON_IPC_EVENT_DEVICE_NAME:
      return at_least(length, 42);
    case CONMON_IPC_EVENT_LONG_NAME:
      return at_least(length, 266);
    case CONMON_IPC_EVENT_CHANNEL_MESSAGE:
      return validate_event_with_head(m, length, kind, kChannelMessageHead);
    case CONMON_IPC_EVENT_MONITORING_MESSAGE:
      return validate_event_with_head(m, length, kind, kMonitoringHead);
    case CONMON_IPC_EVENT_0520:
      return validate_0520(m, length, kind);
    case CONMON_IPC_EVENT_SUBSCRIPTIONS:
      if (kind != CONMON_IPC_STATUS_EVENT) {
        return CONMON_IPC_STATUS_INVALID_STATUS;
      }
      return check_subscription_records(m, length, version);
    default:
      // A new opcode is refused until it gets a case of its own above.
      return CONMON_IPC_STATUS_NOT_SUPPORTED;
  }
}

// ---- Readers ----

aud_error_t conmon_ipc_read_connect_response(const void *message, uint16_t *server_flags, uint32_t *word_316,
                                             uint32_t *word_320, char *device_name, char *long_name,
                                             daved_instance_id *instance_id, conmon_networks *networks) {
  // The three number outputs may be null, but the names, id and networks may not.
  if (!message || !device_name || !long_name || !instance_id || !networks) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *m = bytes_of(message);
  const uint16_t version = conmon_ipc_get_version(m);
  const size_t length = conmon_ipc_get_length(m);
  uint16_t flags = 0;
  uint32_t w316 = 0, w320 = 0;
  // Cleared before any length test, so a response that is too short leaves empty names and a zero
  // id; the networks are cleared in the failing branches. The three optional numbers are written
  // on success only.
  std::memset(long_name, 0, CONMON_LONG_NAME_SIZE);
  std::memset(device_name, 0, DAVED_NAME_SIZE);
  *instance_id = daved_instance_id{};
  if (version < CONMON_IPC_VERSION_NETWORKS_V2) {
    if (length < 56) {
      std::memset(networks, 0, sizeof *networks);
      return AUD_ERR_INVALIDDATA;
    }
    // The old form runs name at 12, device id at 44, process id at 52, count at 54 and records
    // from 56. It has no flags or long name, so those come back as zero and empty.
    get_name(m + 12, kNameField, device_name, DAVED_NAME_SIZE);
    std::memcpy(instance_id->device_id.data, m + 44, DAVED_ID64_SIZE);
    instance_id->process_id = load_host16(m + 52);
    read_networks(m, version, load_host16(m + 54), 56, kOldNetworkRecord, networks);
  } else {
    if (length < 324) {
      std::memset(networks, 0, sizeof *networks);
      return AUD_ERR_INVALIDDATA;
    }
    flags = load_host16(m + 10);
    get_name(m + 12, kNameField, device_name, DAVED_NAME_SIZE);
    // The long name fills 44 to 299, which puts the device id at 300.
    get_name(m + 44, CONMON_LONG_NAME_SIZE, long_name, CONMON_LONG_NAME_SIZE);
    std::memcpy(instance_id->device_id.data, m + 300, DAVED_ID64_SIZE);
    instance_id->process_id = load_host16(m + 308);
    // Mind the order: the first offset is at 314 and the record size at 312, while read_networks
    // takes the offset first.
    read_networks(m, version, load_host16(m + 310), load_host16(m + 314), load_host16(m + 312), networks);
    // Versions between the two limits still need 324 bytes, yet their words at 316 and 320 are not
    // taken and report zero.
    if (version >= CONMON_IPC_VERSION_CONNECT_V2) {
      w316 = load_host32(m + 316);
      w320 = load_host32(m + 320);
    }
  }
  if (server_flags) {
    *server_flags = flags;
  }
  if (word_316) {
    *word_316 = w316;
  }
  if (word_320) {
    *word_320 = w320;
  }
  return AUD_SUCCESS;
}

aud_error_t conmon_ipc_read_connect_response_data(const void *message,
                                                  conmon_ipc_connect_response_data *out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Clears the whole struct before the message is tested, so a null or short message leaves zeros,
  // including the number fields that the call below writes on success only.
  std::memset(out, 0, sizeof *out);
  return conmon_ipc_read_connect_response(message, &out->server_flags, &out->word_316, &out->word_320,
                                          out->device_name, out->long_name, &out->instance_id,
                                          &out->networks);
}

aud_error_t conmon_ipc_read_networks_changed(const void *message, conmon_networks *networks) {
  if (!message || !networks) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *m = bytes_of(message);
  const uint16_t version = conmon_ipc_get_version(m);
  const size_t length = conmon_ipc_get_length(m);
  if (version < CONMON_IPC_VERSION_NETWORKS_V2) {
    if (length < 12) {
      std::memset(networks, 0, sizeof *networks);
      return AUD_ERR_INVALIDDATA;
    }
    read_networks(m, version, load_host16(m + 10), 12, kOldNetworkRecord, networks);
  } else {
    if (length < 16) {
      std::memset(networks, 0, sizeof *networks);
      return AUD_ERR_INVALIDDATA;
    }
    // As in the connect response, the offset at 14 is passed ahead of the record size at 12.
    read_networks(m, version, load_host16(m + 10), load_host16(m + 14), load_host16(m + 12), networks);
  }
  return AUD_SUCCESS;
}

namespace {

// size is both the width of the field on the wire and the room in out, so the caller's buffer must
// have exactly the length that the protocol gives this name.
aud_error_t read_name_at_10(const void *message, char *out, size_t size) {
  if (!message || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *m = bytes_of(message);
  // Asks for the whole field, giving 42 and 266 bytes for the two names, the same minimums that
  // conmon_ipc_validate applies.
  if (conmon_ipc_get_length(m) < CONMON_IPC_HEADER_SIZE + size) {
    std::memset(out, 0, size);
    return AUD_ERR_INVALIDDATA;
  }
  get_name(m + 10, size, out, size);
  return AUD_SUCCESS;
}

}  // namespace

aud_error_t conmon_ipc_read_device_name(const void *message, char *device_name) {
  return read_name_at_10(message, device_name, DAVED_NAME_SIZE);
}

aud_error_t conmon_ipc_read_long_name(const void *message, char *long_name) {
  return read_name_at_10(message, long_name, CONMON_LONG_NAME_SIZE);
}

aud_error_t conmon_ipc_read_channel_message(const void *message, conmon_ipc_channel_message *out) {
  if (!message || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Comes before the checks, so a refused message leaves null pointers and a zero size. It also
  // leaves sender_name empty for channel messages and restriction zero for monitoring ones.
  std::memset(out, 0, sizeof *out);
  const uint8_t *m = bytes_of(message);
  const size_t length = conmon_ipc_get_length(m);
  const bool monitoring = conmon_ipc_get_opcode(m) == CONMON_IPC_EVENT_MONITORING_MESSAGE;
  const size_t head_at = monitoring ? kMonitoringHead : kChannelMessageHead;
  // The order matters: check_head loads the head's total size, which is inside the message only if
  // the length test passed.
  if (length < head_at + CONMON_MESSAGE_HEAD_SIZE || check_head(m, length, head_at) != 0) {
    return AUD_ERR_INVALIDDATA;
  }
  out->channel_type = load_host16(m + 10);
  out->direction = load_host16(m + 12);
  if (monitoring) {
    get_name(m + kMonitoringSender, kNameField, out->sender_name, DAVED_NAME_SIZE);
  } else {
    // Only the low two bits of byte 15 are kept; the others are dropped without an error.
    out->restriction = m[15] & 0x03;
  }
  // Points into the message and copies nothing, so the message buffer has to stay in place,
  // unchanged, for as long as the head is used.
  out->head = reinterpret_cast<const conmon_message_head *>(m + head_at);
  out->body = conmon_message_head_get_body_const(out->head);
  out->body_size = conmon_message_head_get_body_size(out->head);
  return AUD_SUCCESS;
}

aud_error_t conmon_ipc_read_subscription_changes(const void *message, uint16_t *kind, uint16_t *count) {
  if (!message) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A message too short for its fixed words is no error here: it yields a count of 0 and success.
  SubscriptionLayout layout;
  subscription_layout(bytes_of(message), &layout);
  if (kind) {
    *kind = layout.kind;
  }
  if (count) {
    *count = layout.count;
  }
  return AUD_SUCCESS;
}

aud_error_t conmon_ipc_read_subscription_change(const void *message, uint16_t index,
                                                conmon_client_subscription *subscription) {
  if (!message || !subscription) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *m = bytes_of(message);
  SubscriptionLayout layout;
  subscription_layout(m, &layout);
  // Runs before the index test, so a bad index leaves a cleared subscription and not the previous
  // record's values.
  conmon_client_subscription_clear(subscription);
  if (index >= layout.count) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint16_t version = conmon_ipc_get_version(m);
  const bool full = version >= CONMON_IPC_VERSION_PORTS;
  // In the newer form record 1 starts at 16 + 72 = 88. The count was cut to whole records, so an
  // index below it keeps all reads inside the length.
  const uint8_t *r = m + layout.records + size_t{layout.record_size} * index;
  // The older record has a single flag bit in its first byte, the newer one a host-order word.
  // Masking the old byte keeps bit 0x02 clear.
  const unsigned flags = full ? load_host16(r) : (r[0] & 0x01u);

  daved_name_t name;
  get_name(r + 4, kNameField, name, sizeof name);
  // The key refers to the local name buffer and must not be kept beyond this function. Older
  // records carry no port, and 48 is already their end, so the port is set to 0.
  const conmon_client_subscription_key key = {load_host16(r + 2), name,
                                              full ? load_host16(r + 48) : uint16_t{0}};
  conmon_client_subscription_initialise_rx(subscription, &key, load_host16(r + 46));
  // Without this bit the id bytes at 36 to 45 are ignored and no instance id is set.
  if (flags & 0x01) {
    daved_instance_id id;
    std::memcpy(id.device_id.data, r + 36, DAVED_ID64_SIZE);
    id.process_id = load_host16(r + 44);
    conmon_client_subscription_set_instance_id(subscription, &id);
  }
  if (full) {
    // Bytes 50 and 51 are present in every 72-byte record, but count as connection numbers only
    // from this version on.
    if (version >= CONMON_IPC_VERSION_CONNECTIONS) {
      conmon_client_subscription_set_connections_available(subscription, r[50]);
      conmon_client_subscription_set_connections_active(subscription, r[51]);
    }
    // Reached for 72-byte records only; in a 48-byte record, offset 52 would lie in the next
    // record or past the end.
    if (flags & 0x02) {
      conmon_endpoint_addresses addresses;
      read_endpoints(r + 52, &addresses);
      conmon_client_subscription_set_addresses(subscription, &addresses);
    }
  }
  return AUD_SUCCESS;
}

}  // extern "C"
