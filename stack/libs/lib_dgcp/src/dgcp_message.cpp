// The header, the writer context's sizing and the allocation of variable data.
#include "dgcp.h"

#include <cstring>

namespace {

// Reads and writes the header fields and grows a message by moving its size field, which is the
// only record of the bytes in use. dgcp_init has to run first, because allocations start from the
// size it stores. The checked sizing calls meet in dgcp_set_msg_size, while dgcp_offset_allocate
// appends zeroed room at the current end and returns where it starts; data and strings are copied
// into room obtained that way.
uint8_t *bytes(dgcp_header *message) {
  return reinterpret_cast<uint8_t *>(message);
}
const uint8_t *bytes(const dgcp_header *message) {
  return reinterpret_cast<const uint8_t *>(message);
}

// Stores a size the caller has checked against the maximum.
size_t store_size(dgcp_packet *context, size_t size) {
  dgcp_put_be16(context->message.header.size, static_cast<uint16_t>(size));
  return size;
}

}  // namespace

extern "C" {

void dgcp_init(dgcp_header *message, uint16_t version, uint16_t seqnum, uint16_t opcode) {
  uint8_t *p = bytes(message);
  dgcp_put_be16(p + 0, version);
  dgcp_put_be16(p + 2, DGCP_HEADER_SIZE);
  dgcp_put_be16(p + 4, seqnum);
  dgcp_put_be16(p + 6, opcode);
  dgcp_put_be16(p + 8, 0);
}

uint16_t dgcp_version(const dgcp_header *message) {
  return dgcp_be16(message->version);
}
uint16_t dgcp_size(const dgcp_header *message) {
  return dgcp_be16(message->size);
}
uint16_t dgcp_seqnum(const dgcp_header *message) {
  return dgcp_be16(message->seqnum);
}
uint16_t dgcp_opcode(const dgcp_header *message) {
  return dgcp_be16(message->opcode);
}
uint16_t dgcp_status(const dgcp_header *message) {
  return dgcp_be16(message->status);
}
// Sees only the header, so no maximum applies here; dgcp_set_msg_size is the form that checks one.
void dgcp_set_size(dgcp_header *message, uint16_t size) {
  dgcp_put_be16(message->size, size);
}
void dgcp_set_seqnum(dgcp_header *message, uint16_t seqnum) {
  dgcp_put_be16(message->seqnum, seqnum);
}

const uint8_t *dgcp_message_end(const dgcp_header *message) {
  return bytes(message) + dgcp_size(message);
}

size_t dgcp_packet_max_size(dgcp_packet *context) {
  if (context->max_size == 0) {
    context->max_size = DGCP_DEFAULT_MAX_SIZE;
  }
  constexpr size_t kCapacity = DGCP_PACKET_CAPACITY;
  // The clamp is returned but not stored: a max_size of 9000 stays in the context and acts as
  // 1400.
  return context->max_size < kCapacity ? context->max_size : kCapacity;
}

size_t dgcp_set_msg_size(dgcp_packet *context, size_t size) {
  if (size == 0) {
    size = DGCP_HEADER_SIZE;
  }
  if (size < DGCP_HEADER_SIZE || size > dgcp_packet_max_size(context)) {
    return 0;
  }
  return store_size(context, size);
}

size_t dgcp_set_data_size(dgcp_packet *context, size_t size) {
  // Bounds the argument before the header is added, so the sum cannot wrap; the exact limit is
  // tested in dgcp_set_msg_size.
  if (size > DGCP_PACKET_CAPACITY) {
    return 0;
  }
  return dgcp_set_msg_size(context, DGCP_HEADER_SIZE + size);
}

size_t dgcp_increment_size(dgcp_packet *context, size_t n) {
  if (n > DGCP_PACKET_CAPACITY) {
    return 0;
  }
  // Only the size field moves. The added bytes keep whatever the buffer held, so the caller has to
  // clear or fill them.
  return dgcp_set_msg_size(context, dgcp_size(&context->message.header) + n);
}

dgcp_offset_t dgcp_offset_allocate(dgcp_packet *context, size_t length, unsigned shift, uint8_t **out) {
  if (length == 0 || shift > 8) {
    return 0;
  }
  const size_t max = dgcp_packet_max_size(context);
  size_t size = dgcp_size(&context->message.header);
  const size_t align = size_t{1} << shift;
  // Rounds up to the next multiple of the alignment: size 13 with shift 2 becomes (13 + 3) & ~3 =
  // 16.
  const size_t aligned = (size + align - 1) & ~(align - 1);
  if (aligned > max) {
    return 0;
  }
  if (aligned != size) {
    std::memset(context->message.bytes + size, 0, aligned - size);
    size = store_size(context, aligned);
  }
  // The aligned size is known to be within max, so the subtraction cannot wrap.
  if (length > max - size) {
    return 0;
  }
  uint8_t *data = context->message.bytes + size;
  std::memset(data, 0, length);
  store_size(context, size + length);
  if (out) {
    *out = data;
  }
  // size still holds the start of the data, not the new end, and fits 16 bits because the maximum
  // is at most 1400.
  return dgcp_offset_store(static_cast<uint16_t>(size));
}

dgcp_offset_t dgcp_offset_allocate_data(dgcp_packet *context, size_t length, unsigned shift,
                                        const void *source) {
  uint8_t *data = nullptr;
  const dgcp_offset_t offset = dgcp_offset_allocate(context, length, shift, &data);
  // A null source still reserves the room and leaves it zeroed.
  if (offset != 0 && source) {
    std::memcpy(data, source, length);
  }
  return offset;
}

dgcp_offset_t dgcp_store_string(dgcp_packet *context, const char *string) {
  if (!string) {
    return 0;
  }
  return dgcp_offset_allocate_data(context, std::strlen(string) + 1, 0, string);
}

dgcp_offset_t dgcp_offset_allocate_string(dgcp_packet *context, const char *string) {
  if (!string || !*string) {
    return 0;
  }
  return dgcp_store_string(context, string);
}

}  // extern "C"
