// ARCP media resource bodies: resource lists of channel, flow and display
// group elements, their segments, formats, group names and raw data status.
#include "arcp_fuzz_input.h"
#include "arcp_media.h"

using arcp_fuzz::check_inside;
using arcp_fuzz::check_segment;
using arcp_fuzz::check_text;

namespace {

// The opcode decides how elements are read: 0x2400 and 0x3400 as channels, 0x2600 and 0x3600 as
// flows, 0x4100 as display groups. The modulus that indexes the list must equal its length.
constexpr uint16_t kOps[] = {0x2400, 0x3400, 0x2600, 0x3600, 0x4100};

void channel(void *, uint16_t, uint8_t) {}

// Runs the transmit and receive readers alike on the element, whichever channel opcode was set.
void read_channel(const dgcp_header *h, const uint8_t *el) {
  check_text(h, arcp_media_channel_label(h, el));
  check_text(h, arcp_media_channel_name(h, el));
  (void)arcp_media_channel_status2(el);
  (void)arcp_media_channel_encryption(el);
  (void)arcp_media_channel_display_group(el);
  const uint8_t *videos = arcp_media_channel_video_formats(h, el);
  // A null array ends the loop at once; otherwise each entry is an offset to be resolved as a
  // video format.
  for (unsigned i = 0; videos && i < dgcp_offset_array_count(videos); i++) {
    daved_video_format v;
    (void)arcp_get_video_format(h, dgcp_offset_array_entry(videos, i), &v);
  }
  // One offset is tried as an audio, a video and an ancillary format in turn, so each reader also
  // meets data meant for another kind.
  const dgcp_offset_t fmt = arcp_media_channel_format_offset(el);
  const uint8_t *audio = arcp_media_audio_format(h, fmt);
  check_inside(h, audio, 8);
  (void)arcp_channel_format_pcm_map(h, audio);
  daved_video_format v;
  (void)arcp_get_video_format(h, fmt, &v);
  daved_ancillary_format a;
  (void)arcp_get_ancil_format(h, fmt, &a);
  arcp_media_subscription sub;
  (void)arcp_media_rx_channel_subscription(h, el, &sub);
  check_text(h, sub.channel);
  check_text(h, sub.device);
  (void)arcp_media_rx_channel_value(el);
}

void read_flow(const dgcp_header *h, const uint8_t *el) {
  check_text(h, arcp_media_flow_name(h, el));
  uint32_t values[4];
  (void)arcp_raw_data_status__summary(h, arcp_raw_data_status_get(h, arcp_media_flow_raw_status_offset(el)),
                                      values, 4);
  char group[ARCP_GROUP_NAME_SIZE];
  // Room for two addresses, so the count returned by arcp_addr_data_get_addr must not exceed 2.
  const uint8_t *addrs[2];
  arcp_aes67_flow_info info;
  arcp_tx_media_flow_segments tx;
  // The segment pointers are used only after success; tx is not initialised before the call.
  if (arcp_util_get_tx_media_flow_segments(el, &tx) == AUD_SUCCESS) {
    for (unsigned i = 0; i < tx.count; i++) {
      check_segment(h, tx.segments[i]);
    }
    check_text(h, arcp_util_tx_media_flow__status_name1(h, tx.transport));
    check_text(h, arcp_util_tx_media_flow__status_name2(h, tx.transport));
    (void)arcp_util_tx_media_flow__aes67(h, tx.transport, &info);
    (void)arcp_util_tx_media_flow__group_name(h, tx.transport, group);
    const unsigned n = arcp_addr_data_get_addr(h, tx.interfaces, addrs);
    for (unsigned i = 0; i < n; i++) {
      check_inside(h, addrs[i], 2);
    }
    for (unsigned i = 0; i <= arcp_util_tx_media_flow__slot_count(tx.slots); i++) {
      (void)arcp_util_tx_media_flow__slot(tx.slots, i);
    }
    (void)arcp_util_tx_media_flow__fpp(tx.audio);
  }
  arcp_rx_media_flow_segments rx;
  // The same element is now taken as a receive flow, even under a transmit opcode, so both sets of
  // segment readers see it.
  if (arcp_util_get_rx_media_flow_segments(el, &rx) == AUD_SUCCESS) {
    (void)arcp_util_rx_media_flow__aes67(h, rx.transport, &info);
    (void)arcp_util_rx_media_flow__group_name(h, rx.transport, group);
    (void)arcp_280_rx_channel_maps_walk(h, arcp_util_rx_media_flow__channel_map(h, rx.transport),
                                        arcp_util_rx_media_flow__slot_count(rx.transport), channel, nullptr);
    (void)arcp_addr_data_get_addr(h, rx.interfaces, addrs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  arcp_fuzz::Input in(data, size);
  if (!in.ok) {
    return 0;
  }
  // Must precede the loop, whose dispatch reads the opcode back from the message. Kind 7 gives 7 %
  // 5 = 2, opcode 0x2600; masked with 0x0F00 that is 0x0600, so its elements go to read_flow.
  in.set_opcode(kOps[in.kind % 5]);
  const dgcp_header *h = in.h;
  for (unsigned i = 0; i <= arcp_resource_count(h); i++) {
    const uint8_t *el = arcp_resource_at_index(h, i);
    if (!el) {
      continue;
    }
    check_segment(h, el);
    // Tested first because 0x4100 masked with 0x0F00 is 0x0100, which would otherwise fall through
    // to read_flow.
    if (dgcp_opcode(h) == 0x4100) {
      const char *name;
      // name has no value until the call succeeds, so it is checked only then.
      if (arcp_display_group_name(h, el, &name) == AUD_SUCCESS) {
        check_text(h, name);
      }
    } else if ((dgcp_opcode(h) & 0x0F00) == 0x0400) {
      read_channel(h, el);
    } else {
      read_flow(h, el);
    }
  }
  for (unsigned i = 0; i <= arcp_media_query_range_count(h); i++) {
    uint16_t t, a, b;
    (void)arcp_media_query_range_at_index(h, i, &t, &a, &b);
  }
  return 0;
}
