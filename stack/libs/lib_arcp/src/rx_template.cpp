// Receive flow templates (0x3240) and their channel blocks.
#include "arcp_channels.h"
#include "arcp_fields.h"

#include <cstring>

using lib_arcp::base;
using lib_arcp::fits;
using lib_arcp::offset_at;

namespace {

// A flow's last field is the address list offset at bytes 42 to 43.
constexpr size_t kTemplateMin = 44;
constexpr size_t kBlockMin = 8;
constexpr size_t kBlockEntries = 8;
constexpr size_t kBlockEntry = 8;
constexpr size_t kAddressEntry = 4;

// Follows a chain: the first record from the message field at first_at, the
// next from the record's field at next_at, accepted only beyond the record.
const uint8_t *next_record(const dgcp_header *m, const uint8_t *prev, size_t first_at, size_t next_at,
                           unsigned shift, size_t min_size, aud_error_t *error) {
  if (error) {
    *error = AUD_SUCCESS;
  }
  dgcp_offset_t offset;
  size_t lower = 0;
  if (!prev) {
    offset = offset_at(m, first_at);
  } else {
    offset = dgcp_offset_at(prev + next_at);
    // Links must lead forward, so a chain can't loop. For a record at byte 60 the lower bound is
    // 61, and a link to 60 or before is an error.
    lower = static_cast<size_t>(prev - base(m)) + 1;
    if (offset != 0 && dgcp_offset_value(offset) < lower) {
      if (error) {
        *error = AUD_ERR_INVALIDDATA;
      }
      return nullptr;
    }
  }
  if (offset == 0) {
    return nullptr;
  }
  const uint8_t *record = dgcp_offset_resolve(m, offset, lower, shift, min_size);
  if (!record && error) {
    *error = AUD_ERR_INVALIDDATA;
  }
  return record;
}

// Names are kept only when shorter than the field.
void copy_name(const dgcp_header *m, dgcp_offset_t offset, char *out) {
  size_t length = 0;
  const char *text = dgcp_offset_resolve_str_len(m, offset, 0, &length);
  // The strict comparison leaves room for the terminator, which the copy of length + 1 bytes
  // includes. A longer name is dropped whole rather than cut.
  if (text && length < ARCP_TEMPLATE_NAME_SIZE) {
    std::memcpy(out, text, length + 1);
  } else {
    out[0] = '\0';
  }
}

}  // namespace

extern "C" {

// Flows start from the message field at byte 12 and link through byte 4 of each flow. Pass null
// first, then the previous result, until null comes back.
const uint8_t *arcp_rx_template_next_flow(const dgcp_header *m, const uint8_t *prev, aud_error_t *error) {
  return next_record(m, prev, 12, 4, 2, kTemplateMin, error);
}

// Channel blocks form a chain of their own, from the message field at byte 14 and on through byte
// 2 of each block. The template id in a block ties it to a flow.
const uint8_t *arcp_rx_template_next_chans(const dgcp_header *m, const uint8_t *prev, aud_error_t *error) {
  return next_record(m, prev, 14, 2, 1, kBlockMin, error);
}

// The flow must come from arcp_rx_template_next_flow, whose size minimum covers the fixed fields
// read here. An error found in the address list leaves the fixed fields and any earlier addresses
// in out.
aud_error_t arcp_rx_template_read_flow(const dgcp_header *m, const uint8_t *flow, arcp_rx_template *out,
                                       unsigned capacity) {
  if (!m || !flow || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(out, 0, sizeof *out);
  out->id = dgcp_be16(flow + 2);
  out->value1 = dgcp_be32(flow + 8);
  out->value2 = dgcp_be32(flow + 12);
  copy_name(m, dgcp_offset_at(flow + 16), out->name);
  copy_name(m, dgcp_offset_at(flow + 18), out->name3);
  copy_name(m, dgcp_offset_at(flow + 20), out->name2);
  out->value22 = dgcp_be16(flow + 22);
  out->rate = dgcp_be32(flow + 24);
  out->encoding = dgcp_be16(flow + 30);
  out->value32 = dgcp_be32(flow + 32);
  out->value36 = dgcp_be16(flow + 36);
  out->value38 = dgcp_be16(flow + 38);
  out->value41 = flow[41];

  const dgcp_offset_t list_offset = dgcp_offset_at(flow + 42);
  // A flow without an address list is valid and has an address_count of 0.
  if (list_offset == 0) {
    return AUD_SUCCESS;
  }
  const uint8_t *list = dgcp_offset_resolve(m, list_offset, 0, 1, 2);
  if (!list) {
    return AUD_ERR_INVALIDDATA;
  }
  unsigned count = list[1];
  if (count > capacity) {
    count = capacity;
  }
  if (count > ARCP_TEMPLATE_MAX_ADDRESSES) {
    count = ARCP_TEMPLATE_MAX_ADDRESSES;
  }
  // Checked after the count is capped, so only the entries that will be read must fit. A list of 5
  // with a capacity of 2 needs 8 bytes behind its 2-byte head.
  if (!fits(m, list, 2, count * kAddressEntry)) {
    return AUD_ERR_INVALIDDATA;
  }
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *e = list + 2 + i * kAddressEntry;
    const uint8_t *address = arcp_sockaddr_resolve(m, dgcp_offset_at(e + 2), 0);
    if (!address) {
      return AUD_ERR_INVALIDDATA;
    }
    arcp_rx_template_address &a = out->addresses[i];
    a.flags = e[0];
    // An address of another family still counts and keeps its flags; its address and port stay 0
    // from the memset.
    if (arcp_sockaddr_family(address) == ARCP_SOCKADDR_FAMILY_INET) {
      a.inaddr_raw = arcp_sockaddr_inaddr_raw(address);
      a.port_raw = arcp_sockaddr_port_raw(address);
    }
    // Updated on each pass, so address_count is right even if a later address fails.
    out->address_count = i + 1;
  }
  return AUD_SUCCESS;
}

// On entry count is the capacity of channels, on success the number written. A block with more
// channels is cut without an error. With a capacity of 0, channels may be null and only the
// template id is read.
aud_error_t arcp_rx_template_read_chans(const dgcp_header *m, const uint8_t *block, uint16_t *template_id,
                                        arcp_rx_template_channel *channels, uint32_t *count) {
  if (!m || !block || !count || (*count != 0 && !channels)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (template_id) {
    *template_id = dgcp_be16(block);
  }
  size_t n = dgcp_be16(block + 4);
  // Whole entries between the block's head and the message end: 30 bytes hold 30 / 8 = 3. The fits
  // test comes first so that the subtraction can't go below zero.
  const size_t fit = fits(m, block, kBlockEntries, 0)
                         ? static_cast<size_t>(dgcp_message_end(m) - block - kBlockEntries) / kBlockEntry
                         : 0;
  if (n > fit) {
    n = fit;
  }
  if (n > *count) {
    n = *count;
  }
  for (size_t i = 0; i < n; i++) {
    const uint8_t *e = block + kBlockEntries + i * kBlockEntry;
    arcp_rx_template_channel &c = channels[i];
    c.rx_channel_id = dgcp_be16(e);
    c.status = e[3];
    c.value = dgcp_be16(e + 4);
    copy_name(m, dgcp_offset_at(e + 6), c.sub_channel);
  }
  *count = static_cast<uint32_t>(n);
  return AUD_SUCCESS;
}

}  // extern "C"
