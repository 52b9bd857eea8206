/*
 * Receive channels of a routing device: the model's receive channel record
 * with the routing layer's fields after it, the updates from the receive
 * channel answers and the channel's subscription.
 */
#ifndef DR_RXCHANNEL_H
#define DR_RXCHANNEL_H

#include "aud_error.h"
#include "dgcp.h"
#include "routing_model_rx.h"

#include <cstddef>
#include <cstdint>

typedef struct dr_device dr_device;
typedef struct drm_rxchannel dr_rxchannel;

enum { DR_RXCHANNEL_INTERFACES = 2, DR_RXCHANNEL_SUBSCRIPTION_SIZE = 64 };

/* The routing layer's fields that follow the model's in a receive channel record. */
struct dr_rxchannel_ext {
  dr_device *device;
  uint16_t legacy_count;
  uint16_t legacy_encodings[DAVED_FORMATS_MAX_OTHER_ENCODINGS];
  uint16_t subscription_value;
  uint8_t interface_mask;
  uint8_t interface_status;
  char subscription[DR_RXCHANNEL_SUBSCRIPTION_SIZE]; /* "channel@device", empty when none */
  uint8_t *interface_ptrs[DR_RXCHANNEL_INTERFACES];
  uint8_t interface_bytes[DR_RXCHANNEL_INTERFACES];
  uint32_t stale;
};

/* The routing device creates its model with receive channel records of this size. */
enum { DR_RXCHANNEL_RECORD_SIZE = 392 };
constexpr size_t k_rxchannel_ext_offset = (sizeof(drm_rxchannel) + 7) & ~size_t{7};
static_assert(k_rxchannel_ext_offset + sizeof(dr_rxchannel_ext) <= DR_RXCHANNEL_RECORD_SIZE,
              "the routing fields fit the receive channel record");

inline dr_rxchannel_ext *dr_rxchannel_ext_of(const dr_rxchannel *channel) {
  return reinterpret_cast<dr_rxchannel_ext *>(
      reinterpret_cast<uint8_t *>(const_cast<dr_rxchannel *>(channel)) + k_rxchannel_ext_offset);
}

extern "C" {

/* Sets the device, marks the channel stale and points its interface bytes at its own two. */
void dr_rxchannel_init(dr_device *device, dr_rxchannel *channel);
/* One 20-byte entry of a receive channel list; AUD_ERR_INVALIDPARAMETER for a non-audio channel. */
aud_error_t dr_rxchannel_update(dr_rxchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                uint32_t *changed);
/* One element of a media receive channel list, with the subscription segment after it. */
aud_error_t dr_rxchannel_media_update(dr_rxchannel *channel, const uint8_t *entry, const dgcp_header *message,
                                      uint32_t *changed);
/*
 * Applies a subscription: value, then both names (or, with either null, no
 * subscription), then the status. AUD_ERR_INVALIDPARAMETER for names that are
 * not valid (the subscription is then left as it was).
 */
aud_error_t dr_rxchannel_update_subscription(dr_rxchannel *channel, uint16_t value, const char *channel_name,
                                             const char *device_name, uint8_t status, uint32_t *changed);
uint16_t dr_rxchannel_get_id(const dr_rxchannel *channel);
uint16_t dr_rxchannel_get_global_id(const dr_rxchannel *channel);
int dr_rxchannel_is_stale(const dr_rxchannel *channel);
void dr_rxchannel_set_stale(dr_rxchannel *channel);
const char *dr_rxchannel_get_subscription(const dr_rxchannel *channel);
void dr_rxchannel_set_flow_slot_id(dr_rxchannel *channel, uint16_t slot);
void dr_rxchannel_set_flowsub_schedule_remove(dr_rxchannel *channel, uint32_t flag);
uint32_t dr_rxchannel_get_flowsub_schedule_remove(const dr_rxchannel *channel);

}  // extern "C"

#endif /* DR_RXCHANNEL_H */
