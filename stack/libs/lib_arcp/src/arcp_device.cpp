// Readers of the device-wide ARCP responses and of transmit labels.
#include "arcp.h"
#include "arcp_fields.h"

#include <cstring>

using lib_arcp::base;
using lib_arcp::fits;
using lib_arcp::offset_at;
using lib_arcp::seg_u16;
using lib_arcp::u16_at;
using lib_arcp::u32_at;

namespace {

constexpr size_t kAliasEntrySize = 6;
constexpr size_t kPropEntrySize = 4;
constexpr size_t kCountsMinSize = 32;
constexpr size_t kNamesDefaultStart = 20;
constexpr size_t kNameRecordMinStart = 14;
constexpr size_t kVersionRecordMinStart = 16;
constexpr size_t kNamesRecordSize = 16;
constexpr size_t kNamesTextLowerBound = 28;

// Fields added in later protocol versions read as 0 from older peers, whose messages may hold
// something else at that place.
uint16_t gated_u16(const dgcp_header *m, uint16_t version, size_t at) {
  return dgcp_version(m) >= version ? u16_at(m, at) : 0;
}

struct PropAvailBit {
  uint16_t key;
  int bit;
};
constexpr PropAvailBit kPropAvailBits[] = {
    {0x8204, 0},  {0x8205, 1},  {0x0210, 2},  {0x0211, 3},  {0x8301, 4},  {0x8302, 5},  {0x8306, 6},
    {0x8304, 7},  {0x0310, 8},  {0x0311, 9},  {0x0303, 10}, {0x8021, 11}, {0x00F0, 12}, {0x0022, 13},
    {0x0201, 14}, {0x8060, 15}, {0x0063, 16}, {0x0064, 17}, {0x8218, 18}, {0x8219, 19},
};
constexpr uint16_t kPropU32Keys[] = {0x8204, 0x8205, 0x8218, 0x8219, 0x8301, 0x8302, 0x8304, 0x8306, 0x8060};

// Resolves the record whose offset is stored at a given place in the header. The records may not
// start before the end of that offset field itself: the field at 12 ends at 14 and the one at 14
// ends at 16, hence the two minimum starts. A smaller start yields null.
const uint8_t *names_record(const dgcp_header *m, size_t at, size_t min_start) {
  const size_t start = arcp_names_records_start(m);
  if (start < min_start) {
    return nullptr;
  }
  return dgcp_offset_resolve(m, offset_at(m, at), start, 1, kNamesRecordSize);
}

// Accepts a null record, so the result of a record lookup can be passed on unchecked. The offset
// inside the record counts from the start of the message, not of the record.
const char *names_text(const dgcp_header *m, const uint8_t *record, size_t at) {
  if (!record) {
    return nullptr;
  }
  return dgcp_offset_resolve_str_len(m, dgcp_offset_at(record + at), kNamesTextLowerBound, nullptr);
}

// The AES67 state block at 16: its length byte counts 16-bit words from 16.
size_t aes67_block_end(const dgcp_header *m) {
  const size_t size = dgcp_size(m);
  if (size <= 16) {
    return 0;
  }
  // A length byte of 4 gives 16 + 4 * 2 = 24. The end is cut to the message size, so callers can
  // compare it with a field's end and need no further bounds check.
  const size_t end = 16 + size_t{base(m)[16]} * 2;
  return end < size ? end : size;
}

}  // namespace

extern "C" {

uint16_t arcp_node_query_flags(const dgcp_header *m) {
  return u16_at(m, 10);
}
uint16_t arcp_node_query_tx_channels(const dgcp_header *m) {
  return u16_at(m, 12);
}
uint16_t arcp_node_query_rx_channels(const dgcp_header *m) {
  return u16_at(m, 14);
}
uint16_t arcp_node_query_tx_slots(const dgcp_header *m) {
  return u16_at(m, 18);
}
uint16_t arcp_node_query_rx_slots(const dgcp_header *m) {
  return u16_at(m, 20);
}
uint16_t arcp_node_query_tx_max_bund(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_60, 22);
}
uint16_t arcp_node_query_rx_max_bund(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_60, 24);
}
uint16_t arcp_node_query_tx_max_aliases(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_60, 26);
}
uint16_t arcp_node_query_intfs(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_60, 30);
}
uint32_t arcp_node_query_status(const dgcp_header *m) {
  // The status is 32 bits wide, so the version test is written out here instead of going through
  // gated_u16.
  return dgcp_version(m) >= ARCP_VERSION_2_703 ? u32_at(m, 32) : 0;
}
uint16_t arcp_node_query_per_rxflow_error_flags(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_711, 36);
}
uint16_t arcp_node_query_per_rxflow_error_fields(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_711, 38);
}
const uint8_t *arcp_node_query_media_resources(const dgcp_header *m) {
  if (dgcp_version(m) < ARCP_VERSION_2_802) {
    return nullptr;
  }
  return dgcp_extensible_data_resolve(m, offset_at(m, 44), 0, 1, kCountsMinSize);
}
uint16_t arcp_node_query_max_display_group_id(const dgcp_header *m) {
  return gated_u16(m, ARCP_VERSION_2_807, 46);
}

// Walks a chain of segments: pass the segment in hand and continue with next until it is null.
// next is written before the null check, so it is defined even for a null segment. The media type
// is returned even when counts is null, which lets a caller look for one type without filling the
// struct.
uint16_t arcp_resource_counts_read(const uint8_t *seg, const uint8_t **next, arcp_resource_counts *counts) {
  if (next) {
    *next = seg ? dgcp_extensible_data_next_segment(seg) : nullptr;
  }
  if (!seg) {
    return 0;
  }
  if (counts) {
    counts->media_type = seg_u16(seg, 2);
    counts->intfs = seg_u16(seg, 4);
    counts->tx_channels = seg_u16(seg, 8);
    counts->rx_channels = seg_u16(seg, 12);
    counts->tx_flows = seg_u16(seg, 16);
    counts->rx_flows = seg_u16(seg, 20);
    counts->tx_slots = seg_u16(seg, 26);
    counts->rx_slots = seg_u16(seg, 30);
    counts->rx_format_lists = seg[0] >= 20 ? seg_u16(seg, 38) : 0;
    constexpr size_t kUnused[] = {6, 10, 14, 18, 22, 24, 28, 34};
    for (size_t i = 0; i < 8; i++) {
      // These are words lying between the named fields, kept as read; those past the segment's own
      // length become 0.
      counts->unused[i] = seg_u16(seg, kUnused[i]);
    }
  }
  return seg_u16(seg, 2);
}

const char *arcp_names_legacy_name(const dgcp_header *m) {
  // The legacy name is text placed directly at byte 10, with no offset field pointing to it.
  // dgcp_offset_store turns the plain number into the stored form that the resolver takes.
  return dgcp_offset_resolve_str_len(m, dgcp_offset_store(10), 0, nullptr);
}

// From version 2.809 the word at 10 names the start of the records, and a zero there falls back to
// 20 as in older versions. In those newer messages byte 10 therefore holds this number, not legacy
// name text. names_record uses the result as the lowest offset it accepts.
size_t arcp_names_records_start(const dgcp_header *m) {
  if (dgcp_version(m) >= ARCP_VERSION_2_809) {
    const uint16_t start = u16_at(m, 10);
    if (start != 0) {
      return start;
    }
  }
  return kNamesDefaultStart;
}

const uint8_t *arcp_names_name_record(const dgcp_header *m) {
  return names_record(m, 12, kNameRecordMinStart);
}

const uint8_t *arcp_names_version_record(const dgcp_header *m) {
  return names_record(m, 14, kVersionRecordMinStart);
}

const char *arcp_names_device_name(const dgcp_header *m, const uint8_t *record) {
  return names_text(m, record, 2);
}
const char *arcp_names_default_name(const dgcp_header *m, const uint8_t *record) {
  return names_text(m, record, 4);
}
const char *arcp_names_advertised_name(const dgcp_header *m, const uint8_t *record) {
  return names_text(m, record, 6);
}

uint32_t arcp_names_router_version(const uint8_t *record) {
  // The lowest byte is cleared: 0x04020103 becomes 0x04020100.
  return record ? (dgcp_be32(record + 4) & 0xFFFFFF00u) : 0;
}
uint16_t arcp_names_arcp_version(const uint8_t *record) {
  return record ? dgcp_be16(record + 8) : 0;
}

// Unknown keys give -1, because 0 is a real bit number, used for key 0x8204.
int arcp_prop_avail_bit(uint16_t key) {
  for (const PropAvailBit &b : kPropAvailBits) {
    if (b.key == key) {
      return b.bit;
    }
  }
  return -1;
}

int arcp_prop_is_u32_offset(uint16_t key) {
  for (uint16_t k : kPropU32Keys) {
    if (k == key) {
      return 1;
    }
  }
  return 0;
}

// On failure value becomes 0, so only the return value tells a stored zero from a missing one. The
// size of the entry array is the lower bound for the offset, which keeps a value from overlapping
// the entries.
int arcp_prop_value_u32(const dgcp_header *m, const uint8_t *entry, uint32_t *value) {
  const uint8_t *p =
      entry ? dgcp_offset_resolve(m, dgcp_prop_offset(entry), dgcp_array_msg_size(m, kPropEntrySize), 2, 4)
            : nullptr;
  if (value) {
    *value = p ? dgcp_be32(p) : 0;
  }
  return p ? 1 : 0;
}

// Copies until a zero byte, the end of the available bytes or ARCP_PROP_TEXT_SIZE - 1, whichever
// comes first, so the source need not be terminated. text must not be null: it is terminated even
// on failure, when it becomes empty. An empty text that did resolve still returns 1.
int arcp_prop_value_text(const dgcp_header *m, const uint8_t *entry, char text[ARCP_PROP_TEXT_SIZE]) {
  size_t remaining = 0;
  const uint8_t *p =
      entry ? dgcp_offset_resolve_sized(m, dgcp_prop_offset(entry), dgcp_array_msg_size(m, kPropEntrySize), 0,
                                        0, 1, &remaining)
            : nullptr;
  size_t n = 0;
  if (p) {
    const size_t limit = remaining < ARCP_PROP_TEXT_SIZE - 1 ? remaining : ARCP_PROP_TEXT_SIZE - 1;
    while (n < limit && p[n] != 0) {
      text[n] = static_cast<char>(p[n]);
      n++;
    }
  }
  text[n] = '\0';
  return p ? 1 : 0;
}

// Each word is bounded on its own, while the return value needs both. A message of 16 bytes
// therefore gives a real first value, a second of 0 and a return of 0.
int arcp_rx_port_range(const dgcp_header *m, uint16_t *first, uint16_t *second) {
  const bool present = fits(m, base(m), 14, 4);
  if (first) {
    *first = u16_at(m, 14);
  }
  if (second) {
    *second = u16_at(m, 16);
  }
  return present ? 1 : 0;
}

int arcp_rx_port_range_unicast_ports(const dgcp_header *m, uint16_t *first, uint16_t *second) {
  uint16_t a = 0;
  uint16_t b = 0;
  const bool present = fits(m, base(m), 18, 4);
  if (present) {
    a = u16_at(m, 18);
    // A first port of 0 forces the second to 0 as well, whatever the message holds; the function
    // still returns 1, since the fields are there.
    b = a != 0 ? u16_at(m, 20) : 0;
  }
  if (first) {
    *first = a;
  }
  if (second) {
    *second = b;
  }
  return present ? 1 : 0;
}

int arcp_aes67_state_present(const dgcp_header *m) {
  // 24 is the end of the flag word at 20 to 23, so a block counts as present only when that word
  // is whole.
  return aes67_block_end(m) >= 24 ? 1 : 0;
}

int arcp_aes67_state_enabled(const dgcp_header *m) {
  // The presence test must come first: u32_at checks only the message size and would read bytes
  // that follow a shorter block.
  return arcp_aes67_state_present(m) && (u32_at(m, 20) & 1u) != 0 ? 1 : 0;
}

int arcp_rx_aes67_unicast_ports(const dgcp_header *m, uint16_t *first, uint16_t *second) {
  // Both ports at 24 to 27 must lie inside the block, which takes a length byte of at least 6 (16
  // + 12 = 28). Otherwise both read as 0, even if the first alone would fit.
  const bool present = aes67_block_end(m) >= 28;
  if (first) {
    *first = present ? u16_at(m, 24) : 0;
  }
  if (second) {
    *second = present ? u16_at(m, 26) : 0;
  }
  return present ? 1 : 0;
}

// Checks the table against the flow and interface counts the caller expects and then points into
// the message without copying, so the message must outlive the table. Once both pointers are
// accepted the table is zeroed, and a rejected message leaves entries null, for which
// arcp_rxflow_error_table_entry returns 0.
aud_error_t arcp_rxflow_error_table_read(const dgcp_header *m, uint16_t flows, uint16_t intfs,
                                         arcp_rxflow_error_table *table) {
  if (!m || !table) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(table, 0, sizeof *table);
  // The 18 bytes from 10 reach to 27, the end of the second report word, so the header reads below
  // cannot fall short.
  if (!fits(m, base(m), 10, 18) || u16_at(m, 14) != 1 || u16_at(m, 16) != flows || u16_at(m, 18) != intfs) {
    return AUD_ERR_INVALIDDATA;
  }
  // The opcode decides the width of an entry: 2 bytes for flags, 4 for the other tables.
  const size_t entry_size = dgcp_opcode(m) == ARCP_OP_RX_FLOW_ERROR_FLAGS ? 2 : 4;
  const size_t length = size_t{flows} * intfs * entry_size;
  size_t remaining = 0;
  const uint8_t *entries = dgcp_offset_resolve_sized(m, offset_at(m, 10), 0, 0, 1, 1, &remaining);
  // A zero count of flows or interfaces is refused here. 32 flows on 2 interfaces with 4-byte
  // entries need 256 bytes after the offset.
  if (length == 0 || !entries || remaining < length) {
    return AUD_ERR_INVALIDDATA;
  }
  table->flows = flows;
  table->intfs = intfs;
  table->report[0] = u32_at(m, 20);
  table->report[1] = u32_at(m, 24);
  table->entry_size = entry_size;
  table->entries = entries;
  return AUD_SUCCESS;
}

uint32_t arcp_rxflow_error_table_entry(const arcp_rxflow_error_table *t, unsigned flow, unsigned intf) {
  if (!t || !t->entries || flow >= t->flows || intf >= t->intfs) {
    return 0;
  }
  // Entries are grouped by flow, one per interface: with 2 interfaces and 4-byte entries, flow 2
  // on interface 1 lies at (2 * 2 + 1) * 4 = 20.
  const uint8_t *p = t->entries + (size_t{flow} * t->intfs + intf) * t->entry_size;
  return t->entry_size == 2 ? dgcp_be16(p) : dgcp_be32(p);
}

const uint8_t *arcp_tx_aliases_at_index(const dgcp_header *m, unsigned index) {
  return dgcp_array_msg_entry_at_index(m, index, kAliasEntrySize);
}
unsigned arcp_tx_aliases_count(const dgcp_header *m) {
  return dgcp_array_msg_count_fitting(m, kAliasEntrySize);
}
// Alias entries are 6 bytes: id, channel id and label offset. These accessors do no checks, so
// entry must be a non-null result of arcp_tx_aliases_at_index.
uint16_t arcp_tx_alias_id(const uint8_t *entry) {
  return dgcp_be16(entry);
}
uint16_t arcp_tx_alias_channel_id(const uint8_t *entry) {
  return dgcp_be16(entry + 2);
}
const char *arcp_tx_alias_label(const dgcp_header *m, const uint8_t *entry) {
  return dgcp_array_msg_buffer_get_string(m, dgcp_offset_at(entry + 4), kAliasEntrySize);
}

}  // extern "C"
