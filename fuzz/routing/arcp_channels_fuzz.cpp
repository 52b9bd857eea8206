// ARCP channel and flow bodies: transmit and receive channel lists with
// their formats, channel values, transmit bundles with addresses and status,
// receive bundles of both forms with their channel maps, and receive flow
// templates with their channel blocks.
#include "arcp_channels.h"
#include "arcp_fuzz_input.h"

using arcp_fuzz::check_inside;
using arcp_fuzz::check_segment;
using arcp_fuzz::check_text;

namespace {

// A null fmt passes check_inside and still goes to each reader below, so the readers are also run
// without a format.
void read_format(const dgcp_header *h, const uint8_t *fmt) {
  check_inside(h, fmt, 8);
  (void)arcp_channel_format_rate(h, fmt);
  // The bound is inclusive on purpose: the last pass asks for the index just past the reported
  // count. With a count of 3, indexes 0 to 3 are read. The other index loops here do the same.
  for (unsigned i = 0; i <= arcp_channel_format_encoding_count(h, fmt); i++) {
    (void)arcp_channel_format_encoding_at_index(h, fmt, i);
  }
  (void)arcp_channel_format_native_encoding(h, fmt);
  (void)arcp_channel_format_pcm_native(h, fmt);
  (void)arcp_channel_format_pcm_map(h, fmt);
}

// Two bytes are required of any address. The 16-byte part is checked only when
// arcp_sockaddr_in6addr returns a pointer, because check_inside accepts null.
void read_address(const dgcp_header *h, const uint8_t *a) {
  check_inside(h, a, 2);
  if (a) {
    (void)arcp_sockaddr_port_raw(a);
    (void)arcp_sockaddr_inaddr_raw(a);
    check_inside(h, arcp_sockaddr_in6addr(a), 16);
    (void)arcp_sockaddr_is_zero_addr(a);
  }
}

// Callback for arcp_280_rx_channel_maps_walk. It does nothing, since the walk over the maps is
// what is being exercised.
void channel(void *, uint16_t, uint8_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  arcp_fuzz::Input in(data, size);
  // On a refused size the constructor leaves h null, so nothing may be read before this return.
  if (!in.ok) {
    return 0;
  }
  // h points into the vector held by in, so it and each pointer derived from it last only as long
  // as in does.
  const dgcp_header *h = in.h;
  // The kind byte modulo 5 picks one family of readers: 7 gives 2, the transmit bundles, while 4,
  // 9 and 14 all reach the default branch.
  switch (in.kind % 5) {
    case 0:
      for (unsigned i = 0; i <= arcp_204_tx_channels_count(h); i++) {
        const uint8_t *e = arcp_204_tx_channels_at_index(h, i);
        // The index past the count may yield null, and the entry readers are called only with a
        // real entry.
        if (e) {
          read_format(h, arcp_204_tx_channel_format(h, e));
          check_text(h, arcp_204_tx_channel_label(h, e));
        }
      }
      for (unsigned i = 0; i <= arcp_tx_channel_values_count(h); i++) {
        uint16_t a, b, c;
        (void)arcp_tx_channel_values_at_index(h, i, &a, &b, &c);
      }
      break;
    case 1:
      for (unsigned i = 0; i <= arcp_204_rx_channels_count(h); i++) {
        const uint8_t *e = arcp_204_rx_channels_at_index(h, i);
        if (e) {
          read_format(h, arcp_204_rx_channel_format(h, e));
          check_text(h, arcp_204_rx_channel_sub_channel(h, e));
          check_text(h, arcp_204_rx_channel_sub_device(h, e));
          check_text(h, arcp_204_rx_channel_name(h, e));
          (void)arcp_204_rx_channel_value(h, e);
        }
      }
      break;
    case 2:
      // As the routing device reads a page: its bundles together cover no more than the message.
      for (size_t budget = dgcp_size(h), i = 0; i <= arcp_204_tx_bundles_count(h); i++) {
        const uint8_t *b = arcp_204_tx_bundles_at_index(h, i);
        // The check comes before the null test because null passes it; the 16 bytes are required
        // only of a bundle that was found.
        check_inside(h, b, 16);
        if (!b) {
          continue;
        }
        const size_t extent = arcp_204_tx_bundle_extent(h, b);
        // Leaving before the subtraction keeps the unsigned budget from wrapping. In a message of
        // 100 bytes with two extents of 60, the first bundle leaves 40 and the second ends the
        // loop, which also bounds the work done in the loops below.
        if (extent > budget) {
          break;
        }
        budget -= extent;
        for (unsigned j = 0; j <= arcp_204_tx_bundle_addr_count(h, b); j++) {
          read_address(h, arcp_204_tx_bundle_addr(h, b, j));
        }
        for (unsigned j = 0; j <= arcp_204_tx_bundle_slot_count(h, b); j++) {
          (void)arcp_204_tx_bundle_slot(h, b, j);
        }
        // st goes to the status readers as it comes, null included; check_text then ignores any
        // name that is null.
        const uint8_t *st = arcp_tx_bundle_status(h, b);
        check_text(h, arcp_tx_bundle_status_name1(h, st));
        check_text(h, arcp_tx_bundle_status_name2(h, st));
        check_text(h, arcp_tx_bundle_status_flow_name(h, st));
        (void)arcp_tx_bundle_status_fpp(h, st);
        (void)arcp_tx_bundle_status_value(h, st);
        arcp_aes67_flow_info info;
        (void)arcp_tx_bundle_status_aes67(h, st, &info);
      }
      break;
    case 3:
      for (size_t budget = dgcp_size(h), i = 0; i <= arcp_rx_bundles_count(h); i++) {
        arcp_rx_bundle_view v;
        const int form = arcp_rx_bundles_get_at_index(h, i, &v);
        // Here the remaining budget is an argument too, and the extent is charged before the form
        // is examined, so an entry of neither form also counts against the budget.
        const size_t extent = arcp_rx_bundle_extent(h, &v, budget);
        if (extent > budget) {
          break;
        }
        budget -= extent;
        arcp_aes67_flow_info info;
        if (form == ARCP_RX_BUNDLE_204) {
          check_inside(h, v.bundle, 20);
          for (unsigned j = 0; j <= arcp_204_rx_bundle_addr_count(h, v.bundle); j++) {
            read_address(h, arcp_204_rx_bundle_addr(h, v.bundle, j));
          }
          for (unsigned j = 0; j <= arcp_204_rx_bundle_slot_count(h, v.bundle); j++) {
            const uint8_t *map = arcp_204_rx_bundle_chan_map(h, v.bundle, j);
            // The size comes from the bundle alone, so it is the same for each slot. The look-up
            // then asks for channel map_size * 8: a 4-byte map is asked for channel 32, at the
            // edge of its 32 bits.
            const size_t map_size = arcp_204_rx_bundle_chan_map_size(v.bundle);
            check_inside(h, map, map_size);
            (void)arcp_rx_channel_map_has_chan(map, map_size, uint16_t(map_size * 8));
          }
          const uint8_t *st = arcp_rx_bundle_status(h, v.bundle);
          check_inside(h, st, 12);
          (void)arcp_rx_bundle_status_aes67(h, st, &info);
        } else if (form == ARCP_RX_BUNDLE_280) {
          // Addresses of this form are asked for by the fixed indexes 0 to 2, not by a count from
          // the message.
          for (unsigned j = 0; j <= 2; j++) {
            read_address(h, arcp_280_rx_bundle_addr(h, v.bundle, j));
          }
          (void)arcp_280_rx_bundle_aes67(h, v.bundle, &info);
          (void)arcp_280_rx_bundle_intf_bits(h, v.bundle);
          (void)arcp_280_rx_channel_maps_walk(h, arcp_280_rx_bundle_channel_map(h, v.bundle),
                                              arcp_280_rx_bundle_slot_count(h, v.bundle), channel, nullptr);
        }
      }
      break;
    default: {
      aud_error_t err;
      // Null starts the walk, and each template found is the cursor for the next. The loop has no
      // guard of its own: it ends only when the reader returns null, and err is not consulted.
      for (const uint8_t *t = arcp_rx_template_next_flow(h, nullptr, &err); t;
           t = arcp_rx_template_next_flow(h, t, &err)) {
        check_inside(h, t, 44);
        // The low three bits of the kind are the reader's last argument. Kinds reaching this
        // branch are 4 modulo 5, yet they still cover all eight values: 4, 9, 14 and 19 give 4, 1,
        // 6 and 3.
        arcp_rx_template tmpl;
        (void)arcp_rx_template_read_flow(h, t, &tmpl, in.kind & 7);
      }
      static arcp_rx_template_channel chans[128];
      for (const uint8_t *b = arcp_rx_template_next_chans(h, nullptr, &err); b;
           b = arcp_rx_template_next_chans(h, b, &err)) {
        check_inside(h, b, 8);
        // Passed by address, so it is set again for each block; a value left by the previous one
        // must not stand as the capacity. It has to match the size of chans.
        uint32_t count = 128;
        uint16_t id;
        (void)arcp_rx_template_read_chans(h, b, &id, chans, &count);
      }
      // Reads the same fixed offset, 12, twice: once as a plain segment and once as AES67 flow
      // information, whatever the template walks found.
      const uint8_t *seg = dgcp_extensible_data_resolve(h, dgcp_offset_store(12), 0, 2, 4);
      check_segment(h, seg);
      arcp_aes67_flow_info info;
      (void)arcp_aes67_flow_info_read(h, dgcp_offset_store(12), &info);
      break;
    }
  }
  return 0;
}
