#include "dizidaza_body.h"

using conmon_bytes::get_be16;

extern "C" {

void conmon_dizidaza_init_query_message(conmon_message_body_t *body, uint16_t type, uint32_t parameter) {
  conmon_dizidaza::write_head(body, type, parameter);
}

uint16_t conmon_dizidaza_get_version(const conmon_message_body_t *body) {
  return get_be16(body->data);
}

uint16_t conmon_dizidaza_get_type(const conmon_message_body_t *body) {
  return get_be16(body->data + 2);
}

// Read as a word in either order: any non-zero byte means locked.
int conmon_dizidaza_get_lock_status(const conmon_message_body_t *body) {
  return (body->data[8] | body->data[9]) != 0 ? 1 : 0;
}

}  // extern "C"
