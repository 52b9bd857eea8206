// ARCP header, status classes and the request bodies the stack writes.
#include "arcp.h"
#include "arcp_fields.h"

#include <cstring>

namespace {

constexpr size_t kRangeEntrySize = 4;
constexpr size_t kAliasEntrySize = 6;
constexpr size_t kResourceLabelEntrySize = 6;

// Byte 11 is the entry count and entries start at 12, so with a count of 3 the last one is at 12 +
// 2 * 4 = 20. With no entries the result is null.
uint8_t *last_range_entry(dgcp_packet *context) {
  const unsigned count = context->message.bytes[11];
  return count == 0 ? nullptr : context->message.bytes + 12 + (count - 1) * kRangeEntrySize;
}

}  // namespace

namespace lib_arcp {

// Terminates the output whenever capacity is not 0, and a null text gives an empty string. A
// capacity of 4 cuts "abcde" to "abc".
void copy_text(char *out, size_t capacity, const char *text) {
  if (capacity == 0) {
    return;
  }
  size_t n = 0;
  if (text) {
    while (n + 1 < capacity && text[n] != '\0') {
      out[n] = text[n];
      n++;
    }
  }
  out[n] = '\0';
}

}  // namespace lib_arcp

extern "C" {

// A status succeeds by its code, by the success bit whatever the code, or as the bare page code,
// which means that more pages follow rather than that the request failed.
int arcp_status_is_success(uint16_t status) {
  return (status & ARCP_STATUS_CODE_MASK) == ARCP_STATUS_SUCCESS || (status & ARCP_STATUS_SUCCESS_BIT) != 0 ||
         status == ARCP_STATUS_PAGE_CODE;
}

int arcp_status_is_page(uint16_t status) {
  // The page code counts either alone or together with the success bit; with other high bits but
  // no success bit it does not.
  return status == ARCP_STATUS_PAGE_CODE || ((status & ARCP_STATUS_SUCCESS_BIT) != 0 &&
                                             (status & ARCP_STATUS_CODE_MASK) == ARCP_STATUS_PAGE_CODE);
}

int arcp_status_is_not_supported(uint16_t status) {
  // Matches low twelve bits from 0x030 to 0x03F and ignores the top four. Success is ruled out
  // first because the success bit may accompany any code.
  return !arcp_status_is_success(status) && (status & 0x0FF0) == 0x0030;
}

void arcp_msg_head_init_vers(dgcp_header *message, uint16_t version, uint16_t seqnum, uint16_t opcode) {
  dgcp_init(message, version, seqnum, opcode);
}

int arcp_query_range_init(dgcp_packet *context) {
  return dgcp_array_msg_init(context) != 0 ? 1 : 0;
}

int arcp_query_range_add_range(dgcp_packet *context, uint16_t first, uint16_t last) {
  // A pair of zeros is refused. A zero in first alone is valid and is how arcp_query_range_add_id
  // writes a single id.
  if (first == 0 && last == 0) {
    return 0;
  }
  uint8_t *entry = dgcp_array_msg_alloc_entry(context, kRangeEntrySize);
  if (!entry) {
    return 0;
  }
  dgcp_put_be16(entry, first);
  dgcp_put_be16(entry + 2, last);
  return 1;
}

// Merges an id into the last entry when it follows directly. Adding 5, 6, 7 and 9 gives (0, 5),
// then (5, 6), then (5, 7), and then a new entry (0, 9). Only the last entry is looked at, so ids
// must come in ascending order to be merged; others still get an entry of their own.
int arcp_query_range_add_id(dgcp_packet *context, uint16_t id) {
  if (id == 0) {
    return 0;
  }
  uint8_t *last = last_range_entry(context);
  if (last) {
    const uint16_t a = dgcp_be16(last);
    const uint16_t b = dgcp_be16(last + 2);
    if (a == 0 && b == id - 1) {
      dgcp_put_be16(last, b);
      dgcp_put_be16(last + 2, id);
      return 1;
    }
    // Without the test of b, an entry with a last of 0 would be taken as the predecessor of id 1.
    if (a != 0 && b != 0 && b == id - 1) {
      dgcp_put_be16(last + 2, id);
      return 1;
    }
  }
  return arcp_query_range_add_range(context, 0, id);
}

unsigned arcp_query_range_count(const dgcp_header *message) {
  return dgcp_array_msg_count_fitting(message, kRangeEntrySize);
}

// Returns 0 for an index without an entry and then leaves first and last untouched; either may be
// null.
int arcp_query_range_at_index(const dgcp_header *message, unsigned index, uint16_t *first, uint16_t *last) {
  const uint8_t *entry = dgcp_array_msg_entry_at_index(message, index, kRangeEntrySize);
  if (!entry) {
    return 0;
  }
  if (first) {
    *first = dgcp_be16(entry);
  }
  if (last) {
    *last = dgcp_be16(entry + 2);
  }
  return 1;
}

int arcp_tx_aliases_init(dgcp_packet *context, unsigned capacity) {
  return dgcp_array_msg_buffer_init(context, capacity, kAliasEntrySize) != 0 ? 1 : 0;
}

// Allocates the entry first and the text second, so a failed text store has to give the entry
// back. The label is stored only for a nonzero channel id; otherwise its offset stays 0.
uint8_t *arcp_tx_aliases_alloc_with_label(dgcp_packet *context, uint16_t label_id, uint16_t channel_id,
                                          const char *label) {
  uint8_t *entry = dgcp_array_msg_buffer_alloc_entry(context, kAliasEntrySize);
  if (!entry) {
    return nullptr;
  }
  dgcp_offset_t text = 0;
  if (channel_id != 0 && label) {
    text = dgcp_store_string(context, label);
    if (text == 0) {
      // Takes the entry out of the count again, so that no half-written alias is sent.
      context->message.bytes[11]--;
      return nullptr;
    }
  }
  dgcp_put_be16(entry, label_id);
  dgcp_put_be16(entry + 2, channel_id);
  // The offset is already in its stored form, so it is copied as bytes; dgcp_put_be16 could swap
  // it a second time.
  std::memcpy(entry + 4, &text, 2);
  return entry;
}

int arcp_resource_label_init(dgcp_packet *context) {
  return dgcp_static_array_msg_init(context, 1, kResourceLabelEntrySize) != 0 ? 1 : 0;
}

// Follows the same order as the alias writer, but undoes a failed text store through the static
// array's own decrement. A null label is allowed and leaves the offset 0.
uint8_t *arcp_resource_label_alloc_entry(dgcp_packet *context, uint16_t media_id, uint16_t media_type,
                                         const char *label) {
  uint8_t *entry = dgcp_static_array_msg_alloc_entry(context);
  if (!entry) {
    return nullptr;
  }
  dgcp_offset_t text = 0;
  if (label) {
    text = dgcp_store_string(context, label);
    if (text == 0) {
      dgcp_static_array_msg_decrement(context);
      return nullptr;
    }
  }
  dgcp_put_be16(entry, media_id);
  dgcp_put_be16(entry + 2, media_type);
  std::memcpy(entry + 4, &text, 2);
  return entry;
}

// Accepts 1 to 31 bytes without a dot, equals sign or at sign. The limit counts bytes, so
// multi-byte characters use up more of it.
int arcp_is_valid_label(const char *text) {
  if (!text) {
    return 0;
  }
  const size_t n = std::strlen(text);
  if (n < 1 || n > 31) {
    return 0;
  }
  return std::strpbrk(text, ".=@") == nullptr ? 1 : 0;
}

}  // extern "C"
