/*
 * DDP bodies of Domain Manager lookups: device lookups (by name, by id64 or
 * for every device) and SDP-session lookups.
 *
 * A client registers a lookup with a register request, the Domain Manager
 * answers with update bodies (in the register response and in pushed update
 * requests) that each may carry one record, and the client ends the lookup
 * with a deregister request. The lookup registries (dapi_domain_lookup.h)
 * drive these writers and readers; records point into the received packet and
 * are valid only as long as it is.
 */
#ifndef DDP_LOOKUP_H
#define DDP_LOOKUP_H

#include "aud_error.h"
#include "daved_types.h"
#include "ddp_domain.h"
#include "ddp_packet.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DDP_LOOKUP_NAME_SIZE = 32, /* at most 31 characters and the terminator */
  DDP_LOOKUP_UPDATE_MIN_PAYLOAD = 24
};

/* Query flags of a device lookup. */
enum {
  DDP_DEVICE_LOOKUP_FLAG_ID64 = 0x1,
  DDP_DEVICE_LOOKUP_FLAG_NAME = 0x2,
  DDP_DEVICE_LOOKUP_FLAG_VALUE = 0x4
};

typedef struct ddp_domain_device_lookup_query {
  daved_domain_uuid domain;
  uint32_t lookup_id; /* filled in by the registry */
  uint16_t flags;
  uint16_t value; /* sent with DDP_DEVICE_LOOKUP_FLAG_VALUE */
  char name[DDP_LOOKUP_NAME_SIZE];
  daved_id64 id64;
} ddp_domain_device_lookup_query;

enum { DDP_SDP_LOOKUP_FLAG_SESSIONS = 0x1 };

typedef struct ddp_domain_sdp_lookup_query {
  daved_domain_uuid domain;
  uint32_t lookup_id; /* filled in by the registry */
  uint16_t flags;
  uint16_t value; /* must be 1 when DDP_SDP_LOOKUP_FLAG_SESSIONS is set */
} ddp_domain_sdp_lookup_query;

/* One update body. */
typedef struct ddp_domain_lookup_update {
  daved_domain_uuid domain;
  uint32_t lookup_id;
  int last;           /* the lookup ends with this update */
  int record_present; /* record_ref names a record */
  uint16_t record_ref;
} ddp_domain_lookup_update;

/* Services a device record may advertise, by their index in the record. */
enum {
  DDP_LOOKUP_SERVICE_ARCP = 0,
  DDP_LOOKUP_SERVICE_CONMON = 1,
  DDP_LOOKUP_SERVICE_VIA = 2,
  DDP_LOOKUP_SERVICE_COUNT = 3
};

enum { DDP_LOOKUP_SERVICES_ARCP = 0x1, DDP_LOOKUP_SERVICES_CONMON = 0x2, DDP_LOOKUP_SERVICES_VIA = 0x4 };

#define DDP_LOOKUP_SERVICE_TYPE_ARCP "_netaudio-arc._udp"
#define DDP_LOOKUP_SERVICE_TYPE_CONMON "_netaudio-cmc._udp"
#define DDP_LOOKUP_SERVICE_TYPE_VIA "_netaudio-via._tcp"

typedef struct ddp_domain_lookup_service {
  const char *type;
  const uint8_t *txt;
  uint16_t txt_length;
  uint16_t port;
} ddp_domain_lookup_service;

/* A kind value outside 0 to 2 in a device record. */
enum { DDP_LOOKUP_KIND_UNKNOWN = 255 };

typedef struct ddp_domain_lookup_device {
  char name[DDP_LOOKUP_NAME_SIZE];
  int details_present;
  uint8_t kind;
  ddp_domain_routing_address routing_address;
  char host_name[DDP_LOOKUP_NAME_SIZE];
  uint8_t identifier_1[8];
  uint8_t identifier_2[8];
  uint32_t value_1;
  uint32_t value_2;
  uint16_t services_mask; /* DDP_LOOKUP_SERVICES_* */
  ddp_domain_lookup_service services[DDP_LOOKUP_SERVICE_COUNT];
} ddp_domain_lookup_device;

typedef struct ddp_domain_lookup_sdp {
  const char *session_name; /* null when absent */
  const char *sdp_text;     /* null when absent */
} ddp_domain_lookup_sdp;

/* A name of 32 characters or more: AUD_ERR_INVALIDDATA; no room: AUD_ERR_NOMEMORY. */
aud_error_t ddp_domain_device_lookup_query_register_payload_write(
    ddp_message_write_info *message, const ddp_domain_device_lookup_query *query);
aud_error_t ddp_domain_sdp_lookup_query_register_payload_write(ddp_message_write_info *message,
                                                               const ddp_domain_sdp_lookup_query *query);
aud_error_t ddp_domain_lookup_query_deregister_payload_write(ddp_message_write_info *message,
                                                             uint32_t lookup_id);

aud_error_t ddp_domain_device_lookup_update_payload_read(const ddp_message_read_info *message,
                                                         ddp_domain_lookup_update *update);
aud_error_t ddp_domain_sdp_lookup_update_payload_read(const ddp_message_read_info *message,
                                                      ddp_domain_lookup_update *update);

aud_error_t ddp_domain_lookup_device_read(const ddp_message_read_info *message, uint16_t record_ref,
                                          ddp_domain_lookup_device *device);
aud_error_t ddp_domain_lookup_sdp_read(const ddp_message_read_info *message, uint16_t record_ref,
                                       ddp_domain_lookup_sdp *sdp);

#ifdef __cplusplus
}
#endif

#endif /* DDP_LOOKUP_H */
