/*
 * Prepares an interface control body and reads the interface records of a status body. The body
 * states its own record count, which may exceed what was received, so a reader takes the limit
 * from conmon_dizidaza_interface_status_records_in_body before fetching records by index.
 */
#include "dizidaza_body.h"

using conmon_bytes::get_be16;

extern "C" {

void conmon_dizidaza_init_interface_control(conmon_message_body_t *body, uint32_t parameter) {
  conmon_dizidaza::write_head(body, CONMON_DIZIDAZA_INTERFACE_CONTROL, parameter);
  conmon_dizidaza::clear(body, 8, 15);
}

uint16_t conmon_dizidaza_interface_status_num_interfaces(const conmon_message_body_t *body) {
  return get_be16(body->data + 8);
}

const conmon_dizidaza_interface *conmon_dizidaza_interface_status_interface_at_index(
    const conmon_message_body_t *body, unsigned index) {
  const uint16_t i = static_cast<uint16_t>(index);
  // Checks only the count the body claims, not the received size.
  if (i >= conmon_dizidaza_interface_status_num_interfaces(body)) {
    return nullptr;
  }
  // Pointer arithmetic on the raw bytes: a record index past the buffer type's size is the caller's bound.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(body);
  return reinterpret_cast<const conmon_dizidaza_interface *>(
      bytes + CONMON_DIZIDAZA_INTERFACE_RECORDS_OFFSET + size_t{CONMON_DIZIDAZA_INTERFACE_RECORD_SIZE} * i);
}

uint16_t conmon_dizidaza_interface_status_records_in_body(const conmon_message_body_t *body,
                                                          uint16_t body_size) {
  // Must come before the subtraction below, which relies on the body reaching the records.
  if (body_size < CONMON_DIZIDAZA_INTERFACE_RECORDS_OFFSET) {
    return 0;
  }
  // The division rounds down, so a record cut off at the end is not counted: a claimed 4 with 3
  // whole records gives 3.
  const unsigned fit =
      (body_size - CONMON_DIZIDAZA_INTERFACE_RECORDS_OFFSET) / CONMON_DIZIDAZA_INTERFACE_RECORD_SIZE;
  const uint16_t count = conmon_dizidaza_interface_status_num_interfaces(body);
  return static_cast<uint16_t>(count < fit ? count : fit);
}

// Points into the record, not to a copy.
const uint8_t *conmon_dizidaza_interface_get_mac_address(const conmon_dizidaza_interface *record) {
  return record->bytes + 6;
}

uint32_t conmon_dizidaza_interface_get_ip_address(const conmon_dizidaza_interface *record) {
  return conmon_bytes::load_host32(record->bytes + 12);
}

}  // extern "C"
