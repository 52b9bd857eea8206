/*
 * Reads and writes the fields of a message head in place, at fixed offsets in its raw bytes. The
 * 16-bit fields go through get_be16 and put_be16, while the device and vendor ids are copied or
 * compared as plain bytes. The head stores the total size, and the body size is derived from it.
 * Nothing here checks a head pointer or how many bytes were received, so the caller does that
 * first.
 */
#include "conmon_message.h"

#include <cstring>

#include "conmon_bytes.h"

using conmon_bytes::get_be16;
using conmon_bytes::put_be16;

extern "C" {

// Written as single characters because a string literal would also need room for its terminating
// zero. It is compared as bytes, not as text.
const conmon_vendor_id_t CONMON_VENDOR_ID_DIZIDAZA_TOKEN = {{'D', 'i', 'z', 'i', 'd', 'a', 'z', 'a'}};
const conmon_vendor_id_t *const CONMON_VENDOR_ID_DIZIDAZA = &CONMON_VENDOR_ID_DIZIDAZA_TOKEN;

// Two null pointers are equal; a null and a real id are not.
int conmon_vendor_id_equals(const conmon_vendor_id_t *a, const conmon_vendor_id_t *b) {
  if (!a || !b) {
    return a == b;
  }
  return std::memcmp(a->data, b->data, CONMON_VENDOR_ID_SIZE) == 0;
}

uint16_t conmon_message_head_get_message_class(const conmon_message_head *head) {
  return get_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_CLASS);
}

uint16_t conmon_message_head_get_total_size(const conmon_message_head *head) {
  return get_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_TOTAL_SIZE);
}

// The stored total includes the head, so it must be at least CONMON_MESSAGE_HEAD_SIZE; a smaller
// one would wrap in 16 bits.
uint16_t conmon_message_head_get_body_size(const conmon_message_head *head) {
  return static_cast<uint16_t>(conmon_message_head_get_total_size(head) - CONMON_MESSAGE_HEAD_SIZE);
}

uint16_t conmon_message_head_get_seqnum(const conmon_message_head *head) {
  return get_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_SEQNUM);
}

// Points into the head, so it is valid only as long as the head is and shows later changes to it.
const conmon_vendor_id_t *conmon_message_head_get_vendor_id(const conmon_message_head *head) {
  return reinterpret_cast<const conmon_vendor_id_t *>(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_VENDOR_ID);
}

void conmon_message_head_get_instance_id(const conmon_message_head *head, daved_instance_id *out) {
  std::memcpy(out->device_id.data, head->bytes + CONMON_MESSAGE_HEAD_OFFSET_DEVICE_ID, DAVED_ID64_SIZE);
  out->process_id = get_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_PROCESS_ID);
}

const conmon_message_body_t *conmon_message_head_get_body_const(const conmon_message_head *head) {
  return reinterpret_cast<const conmon_message_body_t *>(head->bytes + CONMON_MESSAGE_HEAD_SIZE);
}

void conmon_message_head_set_message_class(conmon_message_head *head, uint16_t message_class) {
  put_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_CLASS, message_class);
}

// The inverse of conmon_message_head_get_body_size: takes the body alone and stores the sum, which
// must fit in 16 bits.
void conmon_message_head_set_body_size(conmon_message_head *head, uint16_t body_size) {
  put_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_TOTAL_SIZE,
           static_cast<uint16_t>(body_size + CONMON_MESSAGE_HEAD_SIZE));
}

void conmon_message_head_set_seqnum(conmon_message_head *head, uint16_t seqnum) {
  put_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_SEQNUM, seqnum);
}

void conmon_message_head_set_instance_id(conmon_message_head *head, const daved_instance_id *id) {
  std::memcpy(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_DEVICE_ID, id->device_id.data, DAVED_ID64_SIZE);
  put_be16(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_PROCESS_ID, id->process_id);
}

void conmon_message_head_set_vendor_id(conmon_message_head *head, const conmon_vendor_id_t *vendor_id) {
  std::memcpy(head->bytes + CONMON_MESSAGE_HEAD_OFFSET_VENDOR_ID, vendor_id->data, CONMON_VENDOR_ID_SIZE);
}

}  // extern "C"
