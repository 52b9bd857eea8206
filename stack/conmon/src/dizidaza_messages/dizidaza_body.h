// The head every Dizidaza body starts with, shared by the message families.
#ifndef CONMON_DIZIDAZA_BODY_H
#define CONMON_DIZIDAZA_BODY_H

#include <cstddef>
#include <cstring>

#include "conmon_bytes.h"
#include "conmon_dizidaza_messages.h"

namespace conmon_dizidaza {

inline void write_head(conmon_message_body_t *body, uint16_t type, uint32_t parameter) {
  conmon_bytes::put_be16(body->data, CONMON_DIZIDAZA_BODY_VERSION);
  conmon_bytes::put_be16(body->data + 2, type);
  conmon_bytes::put_be32(body->data + 4, parameter);
}

// Clears bytes [from, to] inclusive.
inline void clear(conmon_message_body_t *body, size_t from, size_t to) {
  std::memset(body->data + from, 0, to - from + 1);
}

}  // namespace conmon_dizidaza

#endif
