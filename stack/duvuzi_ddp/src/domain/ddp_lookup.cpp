/*
 * Builds the payloads that register and deregister device and SDP lookups, and reads the updates
 * together with the records they carry. Reading takes two steps: an update reader returns the
 * fixed fields and a heap reference, and the caller passes that reference, with the same message,
 * to the matching record reader. Structures and strings in the message heap are reached through
 * size-checked or string reads, and a null result becomes AUD_ERR_INVALIDDATA. Readers fill a
 * local struct and copy it out at the end, so a failed read leaves the caller's output as it was.
 * The functions share no state between calls.
 */
#include "ddp_lookup.h"

#include "ddp_fields.h"

#include <algorithm>
#include <cstring>

using duvuzi_ddp::get_u16;
using duvuzi_ddp::get_u32;
using duvuzi_ddp::put_u16;
using duvuzi_ddp::put_u32;

namespace {

constexpr uint16_t kDeviceRegisterPayload = 32;
constexpr uint16_t kSdpRegisterPayload = 28;
constexpr uint16_t kDeregisterPayload = 4;

constexpr uint16_t kUpdateLast = 0x1;
constexpr uint16_t kUpdateDeviceRecord = 0x2;
// Device and SDP updates share one layout and differ in the bit that announces a record, which is
// why read_update takes that bit as an argument.
constexpr uint16_t kUpdateSdpRecord = 0x4;

constexpr size_t kDeviceRecordMinimum = 8;
constexpr uint16_t kDeviceDetails = 0x1;
constexpr uint16_t kDeviceServices = 0x2;

constexpr size_t kDetailsMinimum = 8;
constexpr uint16_t kDetailsHostName = 0x01;
constexpr uint16_t kDetailsIdentifier1 = 0x02;
constexpr uint16_t kDetailsIdentifier2 = 0x04;
constexpr uint16_t kDetailsRoutingAddress = 0x08;
constexpr uint16_t kDetailsKind = 0x10;
constexpr uint16_t kDetailsValue1 = 0x20;
constexpr uint16_t kDetailsValue2 = 0x40;

// The list starts with 4 bytes, of which the first two hold the count; the 2-byte service
// references follow from offset 4.
constexpr size_t kServiceListHead = 4;
constexpr size_t kServiceMinimum = 12;
constexpr uint16_t kServiceType = 0x1;
constexpr uint16_t kServiceTxt = 0x2;
constexpr uint16_t kServicePort = 0x4;

constexpr size_t kSdpRecordMinimum = 6;
constexpr uint16_t kSdpName = 0x1;
constexpr uint16_t kSdpText = 0x2;

// The two bytes go out exactly as the allocator returned them, without put_u16, so no byte order
// conversion is applied here. References that are read back do pass through get_u16.
void copy_ref(uint8_t *field, uint16_t ref_be) {
  std::memcpy(field, &ref_be, 2);
}

const uint8_t *resolve(const ddp_message_read_info *message, uint16_t ref, size_t size) {
  return static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, ref, size));
}

// A heap name that must hold fewer than 32 characters; copied into a record field.
bool read_short_name(const ddp_message_read_info *message, uint16_t ref, char (&out)[DDP_LOOKUP_NAME_SIZE]) {
  const char *name = ddp_heap_read_string(message, ref);
  if (!name) {
    return false;
  }
  const size_t length = std::strlen(name);
  // A name of 31 characters still fits with its terminator; one of 32 is refused, not cut short.
  if (length >= DDP_LOOKUP_NAME_SIZE) {
    return false;
  }
  std::memcpy(out, name, length + 1);
  return true;
}

// The record_flag argument picks the bit that sets record_present. With flags 0x3, a device read
// (0x2) gives last = 1 and record_present = 1, while an SDP read (0x4) of the same flags gives
// last = 1 and record_present = 0.
aud_error_t read_update(const ddp_message_read_info *message, uint16_t record_flag,
                        ddp_domain_lookup_update *update) {
  if (!message || !update) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!message->payload || message->payload_length < DDP_LOOKUP_UPDATE_MIN_PAYLOAD) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint8_t *payload = message->payload;
  ddp_domain_lookup_update out{};
  std::memcpy(&out.domain, payload, 16);
  out.lookup_id = get_u32(payload + 16);
  const uint16_t flags = get_u16(payload + 20);
  out.last = (flags & kUpdateLast) ? 1 : 0;
  out.record_present = (flags & record_flag) ? 1 : 0;
  // The reference is copied whether or not the record bit is set, so callers must test
  // record_present before they use it.
  out.record_ref = get_u16(payload + 22);
  *update = out;
  return AUD_SUCCESS;
}

aud_error_t read_details(const ddp_message_read_info *message, uint16_t ref,
                         ddp_domain_lookup_device *device) {
  // The flags decide the full size but lie inside the record itself, so the 8 bytes every record
  // has are resolved first, and the whole record again once its size is known.
  const uint8_t *head = resolve(message, ref, kDetailsMinimum);
  if (!head) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t flags = get_u16(head);
  // The bytes the details must hold for every field their flags announce; the
  // routing address's reference lies past the 8 bytes every details record has.
  size_t size = kDetailsMinimum;
  // Fields sit at fixed offsets, so the highest announced one decides the size. Flags 0x48
  // (routing address and value 2) raise it from 8 to 10 and then to 20, although bytes 10 to 15
  // belong to fields that are not announced.
  if (flags & kDetailsRoutingAddress)
    size = std::max<size_t>(size, 10);
  if (flags & kDetailsKind)
    size = std::max<size_t>(size, 12);
  if (flags & kDetailsValue1)
    size = std::max<size_t>(size, 16);
  if (flags & kDetailsValue2)
    size = std::max<size_t>(size, 20);
  const uint8_t *details = resolve(message, ref, size);
  if (!details) {
    return AUD_ERR_INVALIDDATA;
  }
  if ((flags & kDetailsHostName) && !read_short_name(message, get_u16(details + 2), device->host_name)) {
    return AUD_ERR_INVALIDDATA;
  }
  if (flags & kDetailsIdentifier1) {
    const uint8_t *id = resolve(message, get_u16(details + 4), 8);
    if (!id) {
      return AUD_ERR_INVALIDDATA;
    }
    std::memcpy(device->identifier_1, id, 8);
  }
  if (flags & kDetailsIdentifier2) {
    const uint8_t *id = resolve(message, get_u16(details + 6), 8);
    if (!id) {
      return AUD_ERR_INVALIDDATA;
    }
    std::memcpy(device->identifier_2, id, 8);
  }
  if (flags & kDetailsRoutingAddress) {
    const uint8_t *raw = resolve(message, get_u16(details + 8), 6);
    if (!raw) {
      return AUD_ERR_INVALIDDATA;
    }
    device->routing_address = ddp_domain_routing_address_from_raw(raw);
  }
  if (flags & kDetailsKind) {
    // The kind is the low four bits of the second byte of its field; the other bits are ignored. A
    // byte of 0x32 gives 2, while 0x05 gives DDP_LOOKUP_KIND_UNKNOWN.
    const uint8_t low = details[11] & 0x0f;
    device->kind = low <= 2 ? low : static_cast<uint8_t>(DDP_LOOKUP_KIND_UNKNOWN);
  }
  if (flags & kDetailsValue1) {
    device->value_1 = get_u32(details + 12);
  }
  if (flags & kDetailsValue2) {
    device->value_2 = get_u32(details + 16);
  }
  // Reached once every announced field has been read. Details with no flags set also count as
  // present, with their fields left at zero.
  device->details_present = 1;
  return AUD_SUCCESS;
}

// The result serves both as the position in the services array and as the bit number in
// services_mask. Types must match exactly, including case.
int service_index(const char *type) {
  if (std::strcmp(type, DDP_LOOKUP_SERVICE_TYPE_ARCP) == 0)
    return DDP_LOOKUP_SERVICE_ARCP;
  if (std::strcmp(type, DDP_LOOKUP_SERVICE_TYPE_CONMON) == 0)
    return DDP_LOOKUP_SERVICE_CONMON;
  if (std::strcmp(type, DDP_LOOKUP_SERVICE_TYPE_VIA) == 0)
    return DDP_LOOKUP_SERVICE_VIA;
  return -1;
}

aud_error_t read_services(const ddp_message_read_info *message, uint16_t ref,
                          ddp_domain_lookup_device *device) {
  const uint8_t *head = resolve(message, ref, kServiceListHead);
  if (!head) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t count = get_u16(head);
  // Checking the list as a whole lets the loop read each reference without a bounds test of its
  // own. A count of 3 needs 4 + 2 * 3 = 10 bytes.
  const uint8_t *list = resolve(message, ref, kServiceListHead + 2 * static_cast<size_t>(count));
  if (!list) {
    return AUD_ERR_INVALIDDATA;
  }
  for (uint16_t i = 0; i < count; ++i) {
    // One entry that cannot be resolved rejects the whole device, even if its type would have been
    // ignored.
    const uint8_t *service = resolve(message, get_u16(list + kServiceListHead + 2 * i), kServiceMinimum);
    if (!service) {
      return AUD_ERR_INVALIDDATA;
    }
    const uint16_t flags = get_u16(service);
    ddp_domain_lookup_service entry{};
    if (flags & kServiceType) {
      entry.type = ddp_heap_read_string(message, get_u16(service + 2));
      if (!entry.type) {
        return AUD_ERR_INVALIDDATA;
      }
    }
    if (flags & kServiceTxt) {
      entry.txt_length = get_u16(service + 6);
      entry.txt = resolve(message, get_u16(service + 4), entry.txt_length);
      if (!entry.txt) {
        return AUD_ERR_INVALIDDATA;
      }
    }
    if (flags & kServicePort) {
      entry.port = get_u16(service + 8);
    }
    // The skip comes after the TXT data has been resolved, so an entry without a type can still
    // reject the record through a bad reference.
    if (!entry.type) {
      continue;
    }
    const int index = service_index(entry.type);
    // The first entry of a type wins and later ones are dropped. The negative test must stay
    // first, because shifting by -1 is undefined.
    if (index < 0 || (device->services_mask & (1u << index))) {
      continue;
    }
    // The type and TXT pointers are stored as the heap functions returned them; their bytes are
    // not copied, so the result depends on that memory staying valid.
    device->services[index] = entry;
    device->services_mask = static_cast<uint16_t>(device->services_mask | (1u << index));
  }
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t ddp_domain_device_lookup_query_register_payload_write(
    ddp_message_write_info *message, const ddp_domain_device_lookup_query *query) {
  if (!message || !query) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const bool by_name = (query->flags & DDP_DEVICE_LOOKUP_FLAG_NAME) != 0;
  // The bounded search stays inside the array even when the name has no terminator, and such a
  // name is refused. Doing this before the allocation leaves the message untouched on a bad query.
  if (by_name && strnlen(query->name, DDP_LOOKUP_NAME_SIZE) >= DDP_LOOKUP_NAME_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  aud_error_t result = ddp_message_allocate_payload(message, kDeviceRegisterPayload);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // This pointer is used again after the heap allocations below, so the code relies on them
  // leaving the payload where it is.
  uint8_t *payload = message->payload;
  // Bytes 20, 21, 28 and 29 are not written afterwards, and the fields of unselected criteria are
  // skipped, so they go out as zero.
  std::memset(payload, 0, kDeviceRegisterPayload);
  std::memcpy(payload, &query->domain, 16);
  put_u32(payload + 16, query->lookup_id);
  // Collects the criteria actually written. Other bits in the query's flags are therefore not
  // passed on.
  uint16_t sent = 0;
  if (by_name) {
    uint16_t ref = 0;
    if (!ddp_message_allocate_string(message, &ref, query->name)) {
      return AUD_ERR_NOMEMORY;
    }
    copy_ref(payload + 24, ref);
    sent |= DDP_DEVICE_LOOKUP_FLAG_NAME;
  }
  if (query->flags & DDP_DEVICE_LOOKUP_FLAG_ID64) {
    uint16_t ref = 0;
    // The identifier is handed over with the byte layout it has in the query; no put function
    // converts it.
    if (!ddp_message_allocate_data(message, &ref, sizeof query->id64, &query->id64)) {
      return AUD_ERR_NOMEMORY;
    }
    copy_ref(payload + 26, ref);
    sent |= DDP_DEVICE_LOOKUP_FLAG_ID64;
  }
  if (query->flags & DDP_DEVICE_LOOKUP_FLAG_VALUE) {
    put_u16(payload + 30, query->value);
    sent |= DDP_DEVICE_LOOKUP_FLAG_VALUE;
  }
  // Written last: if a heap allocation fails, the function has already returned with the payload
  // allocated and its flags still zero.
  put_u16(payload + 22, sent);
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_sdp_lookup_query_register_payload_write(ddp_message_write_info *message,
                                                               const ddp_domain_sdp_lookup_query *query) {
  if (!message || !query) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const bool sessions = (query->flags & DDP_SDP_LOOKUP_FLAG_SESSIONS) != 0;
  // With the sessions flag, 1 is the one value accepted. Without the flag the value is not looked
  // at, and 0 is written.
  if (sessions && query->value != 1) {
    return AUD_ERR_INVALIDDATA;
  }
  aud_error_t result = ddp_message_allocate_payload(message, kSdpRegisterPayload);
  if (result != AUD_SUCCESS) {
    return result;
  }
  uint8_t *payload = message->payload;
  std::memset(payload, 0, kSdpRegisterPayload);
  std::memcpy(payload, &query->domain, 16);
  put_u32(payload + 16, query->lookup_id);
  put_u16(payload + 22, sessions ? 1 : 0);
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_lookup_query_deregister_payload_write(ddp_message_write_info *message,
                                                             uint32_t lookup_id) {
  if (!message) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_error_t result = ddp_message_allocate_payload(message, kDeregisterPayload);
  if (result != AUD_SUCCESS) {
    return result;
  }
  // The id fills all 4 bytes of the payload, so no clearing is needed first.
  put_u32(message->payload, lookup_id);
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_device_lookup_update_payload_read(const ddp_message_read_info *message,
                                                         ddp_domain_lookup_update *update) {
  return read_update(message, kUpdateDeviceRecord, update);
}

aud_error_t ddp_domain_sdp_lookup_update_payload_read(const ddp_message_read_info *message,
                                                      ddp_domain_lookup_update *update) {
  return read_update(message, kUpdateSdpRecord, update);
}

aud_error_t ddp_domain_lookup_device_read(const ddp_message_read_info *message, uint16_t record_ref,
                                          ddp_domain_lookup_device *device) {
  if (!message || !device) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *record = resolve(message, record_ref, kDeviceRecordMinimum);
  if (!record) {
    return AUD_ERR_INVALIDDATA;
  }
  ddp_domain_lookup_device out{};
  // The name has no flag of its own: a device whose name is absent or too long is refused.
  if (!read_short_name(message, get_u16(record), out.name)) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t flags = get_u16(record + 2);
  aud_error_t result = AUD_SUCCESS;
  if (flags & kDeviceDetails) {
    result = read_details(message, get_u16(record + 4), &out);
  }
  // Services are read only if the details, when announced, were good, so the first error is the
  // one returned. A record with neither flag yields just the name.
  if (result == AUD_SUCCESS && (flags & kDeviceServices)) {
    result = read_services(message, get_u16(record + 6), &out);
  }
  if (result != AUD_SUCCESS) {
    return result;
  }
  *device = out;
  return AUD_SUCCESS;
}

aud_error_t ddp_domain_lookup_sdp_read(const ddp_message_read_info *message, uint16_t record_ref,
                                       ddp_domain_lookup_sdp *sdp) {
  if (!message || !sdp) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const uint8_t *record = resolve(message, record_ref, kSdpRecordMinimum);
  if (!record) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t flags = get_u16(record);
  ddp_domain_lookup_sdp out{};
  if (flags & kSdpName) {
    // Unlike device names, session names and SDP texts have no length limit here, since the
    // pointer is kept instead of a copy. An unset flag leaves the pointer null, so callers must
    // test it.
    out.session_name = ddp_heap_read_string(message, get_u16(record + 2));
    if (!out.session_name) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  if (flags & kSdpText) {
    out.sdp_text = ddp_heap_read_string(message, get_u16(record + 4));
    if (!out.sdp_text) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  *sdp = out;
  return AUD_SUCCESS;
}

}  // extern "C"
