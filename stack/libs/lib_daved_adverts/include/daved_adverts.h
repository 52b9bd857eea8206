/*
 * Readers of the TXT records that Daved devices put in their DNS-SD adverts.
 *
 * A media-device (ARCP) or ConMon advert's TXT record is a list of
 * "key=value" strings. The readers walk it once, read the keys they know
 * into a zeroed record and set one bit of the record's present-mask per key
 * that was read well; bad or missing values only leave their bit clear, so a
 * reader never fails on content:
 *
 *   daved_advert_txt_cmcp cmcp;
 *   daved_advert_txt_cmcp_read(&cmcp, txt, txt_len);
 *   if (cmcp.present & DAVED_ADVERT_CMCP_ID) { ... cmcp.device.device_id ... }
 *
 * The single-value readers are shared with the other advert kinds.
 */
#ifndef DAVED_ADVERTS_H
#define DAVED_ADVERTS_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A version as "major.minor.patch". */
typedef struct daved_advert_version {
  uint8_t major;
  uint8_t minor;
  uint16_t patch;
} daved_advert_version;

/* Text fields of the ARCP record hold at most 254 characters. */
#define DAVED_ADVERT_TEXT_SIZE 255

enum {
  DAVED_ADVERT_ARCP_VERS = 0x01,
  DAVED_ADVERT_ARCP_MIN = 0x02,
  DAVED_ADVERT_ARCP_ROUTER_VERS = 0x04,
  DAVED_ADVERT_ARCP_ROUTER_INFO = 0x08,
  DAVED_ADVERT_ARCP_MF = 0x10,
  DAVED_ADVERT_ARCP_MODEL = 0x20,
  DAVED_ADVERT_ARCP_ROUTER_DEBUG = 0x40
};

typedef struct daved_advert_txt_arcp {
  uint32_t present;                 /* DAVED_ADVERT_ARCP_* */
  daved_advert_version arcp_vers;   /* "arcp_vers" */
  daved_advert_version arcp_min;    /* "arcp_min" */
  daved_advert_version router_vers; /* "router_vers" */
  char router_info[DAVED_ADVERT_TEXT_SIZE];
  daved_id64 manufacturer; /* "mf" */
  daved_id64 model;        /* "model" */
  char router_debug[DAVED_ADVERT_TEXT_SIZE];
} daved_advert_txt_arcp;

enum {
  DAVED_ADVERT_CMCP_VERS = 0x001,
  DAVED_ADVERT_CMCP_MIN = 0x002,
  DAVED_ADVERT_CMCP_ID = 0x004,
  DAVED_ADVERT_CMCP_PROCESS = 0x008,
  DAVED_ADVERT_CMCP_VID = 0x010,
  DAVED_ADVERT_CMCP_VBA = 0x020,
  DAVED_ADVERT_CMCP_MF = 0x040,
  DAVED_ADVERT_CMCP_MODEL = 0x080,
  DAVED_ADVERT_CMCP_SERVER_VERS = 0x100,
  DAVED_ADVERT_CMCP_CHANNELS = 0x200
};

typedef struct daved_advert_txt_cmcp {
  uint32_t present; /* DAVED_ADVERT_CMCP_* */
  daved_advert_version cmcp_vers;
  daved_advert_version cmcp_min;
  daved_instance_id device; /* "id" and "process" */
  daved_id64 vendor;        /* "vid" */
  uint8_t vba[4];           /* "vba", the address bytes in text order */
  daved_id64 manufacturer;  /* "mf" */
  daved_id64 model;         /* "model" */
  daved_advert_version server_vers;
  uint32_t channels; /* "channels", hexadecimal */
} daved_advert_txt_cmcp;

/* AUD_ERR_INVALIDPARAMETER for a null record or data; else 0, whatever the keys held. */
aud_error_t daved_advert_txt_arcp_read(daved_advert_txt_arcp *record, const void *txt, size_t txt_len);
aud_error_t daved_advert_txt_cmcp_read(daved_advert_txt_cmcp *record, const void *txt, size_t txt_len);

/*
 * Single values; text is terminated and may be null (absent). Each returns 1
 * when the value was read (the output written) and 0 when not.
 */
/* Empty or absent: 0.0.0. "%u.%u.%u", missing trailing parts 0; 0 when not even the first number reads. */
int daved_advert_txt_parse_version(daved_advert_version *out, const char *text);
/* At most 254 characters; empty or absent gives the empty text. */
int daved_advert_txt_parse_string(char out[DAVED_ADVERT_TEXT_SIZE], const char *text);
/* DNS-SD id text; empty or absent gives the zero id. */
int daved_advert_txt_parse_id64(daved_id64 *out, const char *text);
/* 16 hexadecimal digits; empty or absent gives the zero id. */
int daved_advert_txt_parse_id64_hex(daved_id64 *out, const char *text);
/* "%u.%u.%u.%u", each at most 255; absent is 0. */
int daved_advert_txt_parse_ipv4_addr(uint8_t out[4], const char *text);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_ADVERTS_H */
