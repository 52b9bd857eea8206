/*
 * Common Daved value types: identifiers, domain identifiers, names, audio
 * format sets and capability masks.
 *
 * Every Daved client and the application share these records and their text
 * forms. An 8-byte identifier (manufacturer, model or device) has a DNS-SD
 * text form, which is how browse filters and adverts name a maker:
 *
 *   daved_id64 maker;
 *   if (daved_id64_from_dnssd_text(&maker, "_4B6573746F764175")) { ... }
 *   char text[DAVED_ID64_DNSSD_TEXT_SIZE];
 *   daved_id64_to_dnssd_text(&maker, text);   // "KestovAu"
 *
 * Device, channel and label names live in fixed 32-byte buffers
 * (daved_name_t) and are copied and compared with the daved_name_ functions,
 * which keep them terminated and enforce the characters a name may not hold.
 * All functions are plain C, take no locks and may be called from any thread
 * on records that thread owns.
 */
#ifndef DAVED_TYPES_H
#define DAVED_TYPES_H

#include <stdint.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identifiers ---- */

#define DAVED_ID64_SIZE 8

/* A manufacturer, model or device identifier: 8 bytes in order. */
typedef struct daved_id64 {
  uint8_t data[DAVED_ID64_SIZE];
} daved_id64;

/* One process on one device. */
typedef struct daved_instance_id {
  daved_id64 device_id;
  uint16_t process_id;
} daved_instance_id;

/* Room for the DNS-SD text of an id64: "_" and 16 hex digits, terminated. */
#define DAVED_ID64_DNSSD_TEXT_SIZE 18

/* Room for the text of an instance id: 16 hex digits, ":" and the process number. */
#define DAVED_INSTANCE_ID_STRING_SIZE 23

/*
 * Reads an id64 written as 16 hex digits, after leading white space and an
 * optional "0x" or "0X"; text after the 16 digits is ignored.
 * AUD_ERR_INVALIDPARAMETER for a null argument, AUD_ERR_INVALIDDATA (the id
 * unchanged) when fewer than 8 bytes can be read.
 */
aud_error_t daved_id64_from_hex_string(daved_id64 *id, const char *text);

/*
 * The DNS-SD text of an id, written into buf (DAVED_ID64_DNSSD_TEXT_SIZE
 * bytes) and returned. The significant bytes run up to the last non-zero
 * one. When the first byte is not "_" and every significant byte is a letter,
 * digit, "_" or "-", the text is those bytes as characters; otherwise it is
 * "_" and two lowercase hex digits per significant byte ("_00" for all zero).
 */
char *daved_id64_to_dnssd_text(const daved_id64 *id, char *buf);

/*
 * Parses a DNS-SD text into id (zeroed first). A text beginning with "_" must
 * hold 1 to 8 pairs of hex digits and nothing else; any other text of 1 to 8
 * characters gives its characters as the first bytes. 1 when parsed, 0 (the
 * id left zero) for a null argument, an empty text or anything else.
 */
int daved_id64_from_dnssd_text(daved_id64 *id, const char *text);

/*
 * "%02x" of the eight id bytes, ":" and the process number, written into buf
 * (DAVED_INSTANCE_ID_STRING_SIZE bytes) and returned.
 */
char *daved_instance_id_to_string(const daved_instance_id *id, char *buf);

/* ---- Domain identifiers ---- */

#define DAVED_DOMAIN_UUID_SIZE 16

/*
 * A domain of a Domain Manager. All ones is the ad-hoc domain, all zero no
 * domain at all. Ordered as two big-endian 64-bit halves.
 */
typedef struct daved_domain_uuid {
  uint8_t data[DAVED_DOMAIN_UUID_SIZE];
} daved_domain_uuid;

/* Room for the 8-4-4-4-12 text of a domain uuid, terminated. */
#define DAVED_DOMAIN_UUID_STRING_SIZE 37

/* -1, 0 or 1 as a orders before, the same as or after b. */
int daved_domain_uuid_cmp(daved_domain_uuid a, daved_domain_uuid b);

/*
 * Reads exactly 32 hex digits of either case with nothing after them.
 * AUD_ERR_INVALIDPARAMETER for a null uuid; any other text, a null one
 * included, zeroes the uuid and gives AUD_ERR_INVALIDDATA.
 */
aud_error_t daved_domain_uuid_from_hex(const char *text, daved_domain_uuid *uuid);

/*
 * Writes the lowercase 8-4-4-4-12 text into buf (DAVED_DOMAIN_UUID_STRING_SIZE
 * bytes). AUD_ERR_INVALIDPARAMETER for a null argument.
 */
aud_error_t daved_domain_uuid_to_string(const daved_domain_uuid *uuid, char *buf);

/* ---- Names ---- */

/* A device, channel or label name: at most 31 characters and a terminator. */
#define DAVED_NAME_SIZE 32
typedef char daved_name_t[DAVED_NAME_SIZE];

/* An advertised (DNS-SD) name: at most 39 characters and a terminator. */
#define DAVED_ADVERTISED_NAME_SIZE 40
typedef char daved_advertised_name_t[DAVED_ADVERTISED_NAME_SIZE];

/* 1 for 1 to 31 characters none of which is ".", "=" or "@"; else 0. */
int daved_name_is_valid_channel_or_label_name(const char *name);

/* 1 for the same pointer, or two names equal ignoring case; else 0. */
int daved_name_equals(const char *a, const char *b);

/*
 * Copies a name into dst, which is always left terminated. A null src empties
 * dst. A ".", "=" or "@" empties dst and gives AUD_ERR_INVALIDDATA; a name of
 * more than 31 characters keeps its first 31 and gives AUD_ERR_TRUNCATED.
 * AUD_ERR_INVALIDPARAMETER for a null dst.
 */
aud_error_t daved_name_copy(daved_name_t dst, const char *src);

/*
 * Copies an advertised name into dst (a null or empty src empties it);
 * AUD_ERR_TRUNCATED when the name has 40 characters or more.
 * AUD_ERR_INVALIDPARAMETER for a null dst.
 */
aud_error_t daved_advertised_name_copy(daved_advertised_name_t dst, const char *src);

/*
 * Brings dst up to date with src: a non-empty src that, cut to 31
 * characters, differs from dst other than in case is copied (so cut); a null
 * or empty src empties dst. 1 when dst changed, else 0.
 */
int daved_name_update(daved_name_t dst, const char *src);

/* ---- Audio format sets ---- */

#define DAVED_FORMATS_MAX_OTHER_ENCODINGS 8

/* PCM encodings are their sample width in bits, 1 to 64. */
#define DAVED_ENCODING_PCM_MIN 1
#define DAVED_ENCODING_PCM_MAX 64

/*
 * The audio formats a channel supports at one sample rate. pcm_widths has
 * bit k set when a PCM encoding of 8k+1 to 8k+8 bits is supported; every
 * encoding that is not PCM is kept in the ascending other_encodings list.
 */
typedef struct daved_formats {
  uint32_t sample_rate;
  uint16_t first_encoding;      /* the first encoding ever added, 0 for none */
  uint16_t num_other_encodings; /* entries used in other_encodings */
  uint16_t max_other_encodings; /* slots of other_encodings, set by the filler */
  uint16_t first_pcm_encoding;  /* 0 for none */
  uint16_t pcm_widths;
  uint16_t other_encodings[DAVED_FORMATS_MAX_OTHER_ENCODINGS];
} daved_formats;

/*
 * Adds one encoding; an encoding already present (for PCM: its width) changes
 * nothing. AUD_ERR_TRUNCATED when a further non-PCM encoding finds the list
 * full (the first encoding may have been set all the same);
 * AUD_ERR_INVALIDPARAMETER for a null record.
 */
aud_error_t daved_formats_add_encoding(daved_formats *formats, uint16_t encoding);

/*
 * 1 for the same pointer or equal sample rate, first encoding, first PCM
 * encoding, PCM widths and other encodings (the slot count is not compared);
 * 0 if either is null or anything differs.
 */
int daved_formats_equals(const daved_formats *a, const daved_formats *b);

/* Entries of the legacy encoding list: the count, then up to 8 encodings. */
#define DAVED_FORMATS_LEGACY_LIST_SIZE (1 + DAVED_FORMATS_MAX_OTHER_ENCODINGS)

/*
 * Fills the legacy encoding list out[DAVED_FORMATS_LEGACY_LIST_SIZE]: out[0]
 * is the count, out[1]... the encodings: 24 first when any PCM encoding is
 * supported, then the other encodings in order, at most 8 in all. Returns the
 * count (0 for a null record, when out is still emptied).
 */
uint16_t daved_formats_get_legacy_encodings(const daved_formats *formats, uint16_t *out);

/* ---- Capability mask ---- */

/* Bytes of valid and of set bits in a capability mask. */
#define DAVED_CAPABILITY_MASK_LENGTH 4

/*
 * The capabilities exchanged with the Domain Manager. Bit n lives in byte
 * n / 8 at bit n mod 8. A length above the mask's 4 bytes (it may come from
 * the network) is treated as 4.
 */
typedef struct daved_capability_mask {
  uint16_t length; /* bytes in use, DAVED_CAPABILITY_MASK_LENGTH */
  uint8_t valid[DAVED_CAPABILITY_MASK_LENGTH];
  uint8_t set[DAVED_CAPABILITY_MASK_LENGTH];
} daved_capability_mask;

/* Length 4, bits 0 to 28 valid, none set. */
void daved_capability_mask_init(daved_capability_mask *mask);

/*
 * Copies valid and set bytes for the shorter of the two lengths; dst keeps
 * its length. When src is shorter, dst's remaining bytes are cleared and the
 * result is AUD_ERR_TRUNCATED. AUD_ERR_INVALIDPARAMETER for a null argument.
 */
aud_error_t daved_capability_mask_copy(daved_capability_mask *dst, const daved_capability_mask *src);

/* 1 when bit lies within the mask's length and is valid; else 0. */
int daved_capability_mask_isvalid(const daved_capability_mask *mask, uint16_t bit);

/* 1 when bit lies within the mask's length, is valid and is set; else 0. */
int daved_capability_mask_isset(const daved_capability_mask *mask, uint16_t bit);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_TYPES_H */
