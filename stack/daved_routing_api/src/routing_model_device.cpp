// The device record of the routing model: sizing from the device's limits,
// the shared per-flow and per-channel storage, current capabilities and the
// rebuild of the resource sets.

#include <array>
#include <cstdlib>
#include <cstring>

#include "routing_model.h"
#include "routing_model_internal.h"
#include "routing_model_rx.h"
#include "routing_model_tx.h"

using drm_internal::media_index;
using drm_internal::storage_fits;
using drm_internal::stride_of;

namespace {

// The entries follow the field order of drm_struct_sizes. They are also the smallest sizes
// drm_device_new accepts, and the assertion below repeats them as plain numbers, so a record that
// outgrows its entry needs both places changed.
constexpr drm_struct_sizes k_default_sizes = {
    160,  // txchannel
    96,   // txlabel
    8,    // txflow_slot
    112,  // txflow_interface
    368,  // txflow
    1,    // rxchannel_interface
    272,  // rxchannel
    16,   // idset
    112,  // rxflow_interface
    440,  // rxflow
    496,  // tx
    360,  // rx
    400,  // device
    34,   // display_group
};

// Every model record must fit its default size, so a layer above that asks
// for the defaults (or more) always has room for the model's fields.
static_assert(sizeof(drm_txchannel) <= 160 && sizeof(drm_txlabel) <= 96 && sizeof(drm_txflow_slot) <= 8 &&
              sizeof(drm_flow_interface) <= 112 && sizeof(drm_txflow) <= 368 &&
              sizeof(drm_rxchannel) <= 272 && sizeof(drm_idset) <= 16 && sizeof(drm_rxflow) <= 440 &&
              sizeof(drm_tx) <= 496 && sizeof(drm_rx) <= 360 && sizeof(drm_device) <= 400 &&
              sizeof(drm_display_group) <= 34);
static_assert(sizeof(drm_media_capabilities) == 20);

// The records carry pointers and 64-bit fields; every block of them is laid
// out at a stride that keeps each record aligned.
constexpr uint64_t k_pointer_align = alignof(void *);

// Bytes drm_resource_media__alloc_media takes for count + extra records.
std::optional<uint64_t> set_bytes(uint16_t count, uint16_t extra, size_t size) {
  // A media type with no records takes no extra record either, so a device without receive flows
  // for it has no scratch flow. With 4 flows and 1 extra, 5 records are counted.
  if (count == 0) {
    return 0;
  }
  const uint64_t records = uint64_t{count} + extra;
  return drm_internal::shared_bytes(records, stride_of(size, k_pointer_align));
}

uint64_t ceil_bytes(uint16_t ids) {
  // Rounds up to whole bytes, one bit per id: 8 ids need 1 byte, 9 need 2, and none need 0. The
  // 64-bit sum keeps the rounding correct for 65535 ids, which need 8192 bytes.
  return (uint64_t{ids} + 7) / 8;
}

// The number of records a set holds for one media type, extras included.
uint64_t records_of(const drm_resource_media &set, unsigned m) {
  // Reads the counts held in the set itself, so it gives useful numbers only after
  // drm_device__add_limits_for_media has allocated the records.
  const drm_resource_handles &h = set.media[m].h;
  return h.max ? uint64_t{h.max} + h.extra : 0;
}

// How much shared storage the limits ask for, kind by kind.
struct shared_counts {
  std::optional<uint64_t> rxflow_interfaces = 0;
  std::optional<uint64_t> idsets = 0;
  std::optional<uint64_t> bitmap_bytes = 0;
  std::optional<uint64_t> rxchannel_interfaces = 0;
  std::optional<uint64_t> txflow_interfaces = 0;
  std::optional<uint64_t> txflow_slots = 0;
};

using drm_internal::add;
using drm_internal::mul;

// Multiplies the per-record limits of each media type by its number of records. With 32 receive
// flows plus the scratch flow, 2 interfaces, 8 slots and 100 channels, that is 66 interfaces, 264
// id sets and 264 bitmaps of 13 bytes, 3432 bytes in all. hand_out_shared_storage walks the same
// products, so a change to one must be made in the other.
shared_counts count_shared(const drm_device *device) {
  shared_counts c;
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_capabilities &l = device->media_limits[m];
    const uint64_t rxflows = records_of(device->rx->flow_set, m);
    const uint64_t rxchannels = records_of(device->rx->channel_set, m);
    const uint64_t txflows = records_of(device->tx->flow_set, m);
    c.rxflow_interfaces = add(c.rxflow_interfaces, mul(l.interfaces, rxflows));
    c.idsets = add(c.idsets, mul(l.rx_slots, rxflows));
    c.bitmap_bytes = add(c.bitmap_bytes, mul(mul(l.rx_slots, rxflows), ceil_bytes(l.rx_channels)));
    c.rxchannel_interfaces = add(c.rxchannel_interfaces, mul(l.interfaces, rxchannels));
    c.txflow_interfaces = add(c.txflow_interfaces, mul(l.interfaces, txflows));
    c.txflow_slots = add(c.txflow_slots, mul(l.tx_slots, txflows));
  }
  return c;
}

// The stride of each shared storage kind.
struct shared_strides {
  uint64_t rxflow_interface, idset, rxchannel_interface, txflow_interface, txflow_slot;
};

shared_strides strides_of(const drm_struct_sizes &s) {
  // Four strides are rounded up to the alignment of their record type. The receive channel
  // interface keeps its plain size, since its default record is a single byte and has no alignment
  // to preserve.
  return {stride_of(s.rxflow_interface, alignof(drm_flow_interface)), stride_of(s.idset, alignof(drm_idset)),
          s.rxchannel_interface, stride_of(s.txflow_interface, alignof(drm_flow_interface)),
          stride_of(s.txflow_slot, alignof(drm_txflow_slot))};
}

std::optional<uint64_t> shared_bytes(const drm_device *device, const shared_counts &c) {
  using drm_internal::shared_bytes;
  const shared_strides st = strides_of(device->sizes);
  // The bitmaps are already counted in bytes and form one plain block, so they start the total
  // without a stride.
  std::optional<uint64_t> total = c.bitmap_bytes;
  total = add(total, shared_bytes(c.rxflow_interfaces, st.rxflow_interface));
  total = add(total, shared_bytes(c.idsets, st.idset));
  total = add(total, shared_bytes(c.rxchannel_interfaces, st.rxchannel_interface));
  total = add(total, shared_bytes(c.txflow_interfaces, st.txflow_interface));
  total = add(total, shared_bytes(c.txflow_slots, st.txflow_slot));
  return total;
}

// The one list of the model's resource sets. Sizing, final allocation and the rebuild all go
// through it, so a set added here is covered by all three; its release in drm_device_delete is
// written out separately.
std::array<drm_resource_media *, 5> sets_in_finishing_order(drm_device *device) {
  return {&device->rx->flow_set, &device->rx->channel_set, &device->tx->flow_set, &device->tx->channel_set,
          &device->tx->label_set};
}

std::optional<uint64_t> handle_array_bytes(drm_device *device) {
  uint64_t pointers = 0;
  for (drm_resource_media *set : sets_in_finishing_order(device)) {
    // One pointer per record in the list that spans all media types, matching what
    // drm_device__limits_done later adds to the storage size for each set.
    pointers += set->all.max;
  }
  return mul(pointers, sizeof(void *));
}

std::optional<uint64_t> display_group_bytes(const drm_device *device) {
  return drm_internal::shared_bytes(device->max_display_group_id,
                                    stride_of(device->sizes.display_group, alignof(drm_display_group)));
}

// Allocates one shared storage kind and counts its bytes; false when out of memory.
template <class T>
bool alloc_shared(drm_device *device, T **&array, uint64_t count, uint64_t stride) {
  // Nothing to allocate counts as success and leaves the pointer as it was, which is null in a new
  // model.
  if (count == 0) {
    return true;
  }
  array = drm_internal::shared_alloc<T>(count, stride);
  if (!array) {
    return false;
  }
  device->storage_size += *drm_internal::shared_bytes(count, stride);
  return true;
}

aud_error_t alloc_shared_storage(drm_device *device, const shared_counts &c) {
  const shared_strides st = strides_of(device->sizes);
  drm_rx *rx = device->rx;
  drm_tx *tx = device->tx;
  // On failure the arrays made so far stay attached to rx and tx, and drm_device_delete releases
  // them, so there is no cleanup here.
  if (!alloc_shared(device, rx->interface_storage, *c.rxflow_interfaces, st.rxflow_interface) ||
      !alloc_shared(device, rx->slot_storage, *c.idsets, st.idset) ||
      !alloc_shared(device, rx->channel_interface_storage, *c.rxchannel_interfaces, st.rxchannel_interface) ||
      !alloc_shared(device, tx->interface_storage, *c.txflow_interfaces, st.txflow_interface) ||
      !alloc_shared(device, tx->slot_storage, *c.txflow_slots, st.txflow_slot)) {
    return AUD_ERR_NOMEMORY;
  }
  if (*c.bitmap_bytes) {
    rx->bitmap_storage = static_cast<uint8_t *>(drm_internal::zeroed(*c.bitmap_bytes, 1));
    if (!rx->bitmap_storage) {
      return AUD_ERR_NOMEMORY;
    }
    device->storage_size += *c.bitmap_bytes;
  }
  return AUD_SUCCESS;
}

// Takes the next n entries of a pointer array; null for none.
template <class T>
T **take(T **array, uint64_t &next, uint16_t n) {
  // There is no bounds check: the array is long enough only because count_shared added up the same
  // runs. Returning null for an empty run also avoids arithmetic on an array that was never
  // allocated.
  if (n == 0) {
    return nullptr;
  }
  T **run = array + next;
  next += n;
  return run;
}

// Hands the shared storage out in media order, each record taking the next free run.
void hand_out_shared_storage(drm_device *device) {
  drm_rx *rx = device->rx;
  drm_tx *tx = device->tx;
  uint64_t next_rxflow_interface = 0;
  uint64_t next_idset = 0;
  uint64_t next_bitmap = 0;
  uint64_t next_rxchannel_interface = 0;
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_capabilities &l = device->media_limits[m];
    const auto length = static_cast<uint16_t>(ceil_bytes(l.rx_channels));
    const drm_resource_media_part &flows = rx->flow_set.media[m];
    for (uint64_t i = 0; i < records_of(rx->flow_set, m); i++) {
      auto *flow = static_cast<drm_rxflow *>(flows.h.handles[i]);
      flow->interfaces = take(rx->interface_storage, next_rxflow_interface, l.interfaces);
      // The capacities record how long each run is. They come from the limits and not from the
      // current capabilities, so they stay valid when capabilities change, and writers check their
      // counts against them.
      flow->interface_capacity = l.interfaces;
      flow->slots = take(rx->slot_storage, next_idset, l.rx_slots);
      flow->slot_capacity = l.rx_slots;
      for (uint16_t s = 0; s < l.rx_slots; s++) {
        // Each slot gets its own stretch of the single bitmap block. With 13 bytes per slot the
        // first starts at 0 and the second at 13; with no receive channels the length is 0 and the
        // id set gets a null bitmap.
        drm_idset_initialise(flow->slots[s], length, length ? rx->bitmap_storage + next_bitmap : nullptr);
        next_bitmap += length;
      }
    }
    const drm_resource_media_part &channels = rx->channel_set.media[m];
    for (uint64_t i = 0; i < records_of(rx->channel_set, m); i++) {
      auto *channel = static_cast<drm_rxchannel *>(channels.h.handles[i]);
      channel->interfaces = take(rx->channel_interface_storage, next_rxchannel_interface, l.interfaces);
    }
  }
  uint64_t next_txflow_interface = 0;
  uint64_t next_txflow_slot = 0;
  for (unsigned m = 0; m < DRM_NUM_MEDIA_TYPES; m++) {
    const drm_media_capabilities &l = device->media_limits[m];
    const drm_resource_media_part &flows = tx->flow_set.media[m];
    for (uint64_t i = 0; i < records_of(tx->flow_set, m); i++) {
      auto *flow = static_cast<drm_txflow *>(flows.h.handles[i]);
      flow->interfaces = take(tx->interface_storage, next_txflow_interface, l.interfaces);
      flow->interface_capacity = l.interfaces;
      flow->slots = take(tx->slot_storage, next_txflow_slot, l.tx_slots);
      flow->slot_capacity = l.tx_slots;
    }
  }
}

// The nine counts that are limited and compared; the rx channel formats are not.
bool counts_equal(const drm_media_capabilities &a, const drm_media_capabilities &b) {
  return a.interfaces == b.interfaces && a.tx_channels == b.tx_channels && a.tx_labels == b.tx_labels &&
         a.tx_flows == b.tx_flows && a.tx_slots == b.tx_slots && a.reserved == b.reserved &&
         a.rx_slots == b.rx_slots && a.rx_channels == b.rx_channels && a.rx_flows == b.rx_flows;
}

// A count equal to its limit is allowed. The nine fields are the same ones counts_equal compares,
// so a new limited count has to be added to both.
bool counts_within(const drm_media_capabilities &c, const drm_media_capabilities &limit) {
  return c.interfaces <= limit.interfaces && c.tx_channels <= limit.tx_channels &&
         c.tx_labels <= limit.tx_labels && c.tx_flows <= limit.tx_flows && c.tx_slots <= limit.tx_slots &&
         c.reserved <= limit.reserved && c.rx_slots <= limit.rx_slots && c.rx_channels <= limit.rx_channels &&
         c.rx_flows <= limit.rx_flows;
}

// Interfaces, tx slots and the reserved count combine by the maximum, the
// other six by the sum; the caller has made sure no sum passes 65535.
void combine(drm_media_capabilities &all, const drm_media_capabilities &m) {
  auto max = [](uint16_t &a, uint16_t b) { a = a > b ? a : b; };
  auto sum = [](uint16_t &a, uint16_t b) { a = static_cast<uint16_t>(a + b); };
  max(all.interfaces, m.interfaces);
  max(all.tx_slots, m.tx_slots);
  max(all.reserved, m.reserved);
  sum(all.tx_channels, m.tx_channels);
  sum(all.tx_labels, m.tx_labels);
  sum(all.tx_flows, m.tx_flows);
  sum(all.rx_slots, m.rx_slots);
  sum(all.rx_channels, m.rx_channels);
  sum(all.rx_flows, m.rx_flows);
}

bool sums_fit(const drm_media_capabilities &all, const drm_media_capabilities &m) {
  // The addition is done in 32 bits, so 60000 and 6000 give 66000 and are refused instead of
  // wrapping to 464. Only the six counts that combine sums are tested, because a maximum cannot
  // overflow.
  auto fits = [](uint16_t a, uint16_t b) { return uint32_t{a} + b <= UINT16_MAX; };
  return fits(all.tx_channels, m.tx_channels) && fits(all.tx_labels, m.tx_labels) &&
         fits(all.tx_flows, m.tx_flows) && fits(all.rx_slots, m.rx_slots) &&
         fits(all.rx_channels, m.rx_channels) && fits(all.rx_flows, m.rx_flows);
}

}  // namespace

extern "C" void drm_struct_sizes_init_defaults(drm_struct_sizes *sizes) {
  if (sizes) {
    *sizes = k_default_sizes;
  }
}

// Creates an empty model with its transmit and receive parts. Next come the limits for each media
// type, then drm_device__limits_done, and only then capabilities and drm_device_update_model. The
// caller owns the result and releases it with drm_device_delete; on failure the output pointer is
// not written.
extern "C" aud_error_t drm_device_new(const drm_struct_sizes *sizes, drm_device **device) {
  if (!sizes || !device) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Every record is written to its full model size, so every size needs at
  // least its default, the two per-interface records included.
  const size_t drm_struct_sizes::*const fields[] = {
      &drm_struct_sizes::txchannel,
      &drm_struct_sizes::txlabel,
      &drm_struct_sizes::txflow_slot,
      &drm_struct_sizes::txflow_interface,
      &drm_struct_sizes::txflow,
      &drm_struct_sizes::rxchannel_interface,
      &drm_struct_sizes::rxchannel,
      &drm_struct_sizes::idset,
      &drm_struct_sizes::rxflow_interface,
      &drm_struct_sizes::rxflow,
      &drm_struct_sizes::tx,
      &drm_struct_sizes::rx,
      &drm_struct_sizes::device,
      &drm_struct_sizes::display_group,
  };
  // The member pointers let one loop compare each size with its default. A size above the default
  // is accepted and makes that record larger; one byte less is refused with AUD_ERR_INVALIDDATA.
  for (auto field : fields) {
    if (sizes->*field < k_default_sizes.*field) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  // Zeroed memory is the starting state the later steps count on: no limits added, limits not done
  // and null storage pointers. The three results are tested together, and freeing a null pointer
  // does nothing, so one cleanup serves any mix of failures.
  auto *model = static_cast<drm_device *>(drm_internal::zeroed(1, sizes->device));
  auto *tx = static_cast<drm_tx *>(drm_internal::zeroed(1, sizes->tx));
  auto *rx = static_cast<drm_rx *>(drm_internal::zeroed(1, sizes->rx));
  if (!model || !tx || !rx) {
    std::free(model);
    std::free(tx);
    std::free(rx);
    return AUD_ERR_NOMEMORY;
  }
  // The sizes are copied, so the caller's struct may change or go away afterwards; later
  // allocations use this copy.
  model->sizes = *sizes;
  model->tx = tx;
  model->rx = rx;
  tx->device = model;
  rx->device = model;
  model->storage_size = uint64_t{sizes->device} + sizes->tx + sizes->rx;
  *device = model;
  return AUD_SUCCESS;
}

// Records the limits of one media type and allocates its records. It must run before
// drm_device__limits_done and at most once per media type. Invalid input, a repeat or totals that
// do not fit are refused before anything is stored.
extern "C" aud_error_t drm_device__add_limits_for_media(drm_device *device, drm_media_type media,
                                                        const drm_media_capabilities *limits) {
  auto m = media_index(media);
  if (!device || !limits || !m) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (device->limits_done) {
    return AUD_ERR_INVALIDSTATE;
  }
  // One bit per media index marks the types already added: index 1 uses bit 0x02. A second call
  // would allocate the same records again, so it gets AUD_ERR_ALREADY.
  if (device->media_limits_added & (1u << *m)) {
    return AUD_ERR_ALREADY;
  }
  // Ids and counts are 16-bit: all-media totals beyond that are refused, never wrapped.
  if (!sums_fit(device->limits, *limits)) {
    return AUD_ERR_INVALIDDATA;
  }
  const drm_struct_sizes &s = device->sizes;
  const drm_media_capabilities &l = *limits;
  struct allocation {
    drm_resource_media *set;
    uint16_t count;
    uint16_t extra;
    size_t size;
  };
  // The same table drives the size check and the allocation, so the two cannot disagree about
  // counts, extras or record sizes.
  const allocation allocations[] = {
      {&device->tx->channel_set, l.tx_channels, 0, s.txchannel},
      {&device->tx->flow_set, l.tx_flows, 0, s.txflow},
      {&device->tx->label_set, l.tx_labels, 0, s.txlabel},
      {&device->rx->channel_set, l.rx_channels, 0, s.rxchannel},
      {&device->rx->flow_set, l.rx_flows, 1, s.rxflow},  // the extra record is the scratch flow
  };
  std::optional<uint64_t> need = 0;
  for (const allocation &a : allocations) {
    need = add(need, set_bytes(a.count, a.extra, a.size));
  }
  // The need of all five sets is tested before the first allocation, so a request that is too
  // large leaves the device unchanged.
  if (!storage_fits(device, need)) {
    return AUD_ERR_NOMEMORY;
  }
  device->media_limits[*m] = l;
  // The type is marked before its records are allocated. If an allocation then fails, another try
  // gets AUD_ERR_ALREADY, so the model has to be deleted and built anew.
  device->media_limits_added = static_cast<uint8_t>(device->media_limits_added | (1u << *m));
  for (const allocation &a : allocations) {
    aud_error_t e = drm_resource_media__alloc_media(a.set, media, a.size, a.count, a.extra);
    if (e != AUD_SUCCESS) {
      return e;
    }
    device->storage_size += *set_bytes(a.count, a.extra, a.size);
  }
  // The totals over all media types grow only after all five sets have been allocated.
  combine(device->limits, l);
  return AUD_SUCCESS;
}

extern "C" aud_error_t drm_device__add_limit_for_display_groups(drm_device *device,
                                                                uint16_t max_display_group_id) {
  if (!device) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The table is allocated when the limits are done; its size cannot change after.
  if (device->limits_done) {
    return AUD_ERR_INVALIDSTATE;
  }
  device->max_display_group_id = max_display_group_id;
  return AUD_SUCCESS;
}

// Closes the limits phase and allocates what depends on the complete limits: shared storage, the
// lists over all media types and the display groups. From here on no limits can be added.
extern "C" aud_error_t drm_device__limits_done(drm_device *device) {
  if (!device) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Once only, also after a failure: the caller deletes a model it could not finish.
  if (device->limits_done) {
    return AUD_ERR_INVALIDSTATE;
  }
  device->limits_done = 1;

  // Counting, checking, allocating and handing out must stay in this order. The counts read the
  // records allocated per media type, the check covers the whole remaining need, and the hand-out
  // assumes that arrays of exactly these sizes exist.
  const shared_counts counts = count_shared(device);
  std::optional<uint64_t> need = shared_bytes(device, counts);
  need = add(need, handle_array_bytes(device));
  need = add(need, display_group_bytes(device));
  if (!storage_fits(device, need)) {
    return AUD_ERR_NOMEMORY;
  }
  aud_error_t e = alloc_shared_storage(device, counts);
  if (e != AUD_SUCCESS) {
    return e;
  }
  hand_out_shared_storage(device);

  for (drm_resource_media *set : sets_in_finishing_order(device)) {
    e = drm_resource_media__alloc_final(set);
    if (e != AUD_SUCCESS) {
      return e;
    }
    device->storage_size += uint64_t{set->all.max} * sizeof(void *);
  }
  drm_rx *rx = device->rx;
  drm_tx *tx = device->tx;
  // These are second pointers to the lists that drm_resource_media__alloc_final has just made, so
  // they can be set only after the loop above. The sets own the lists, and drm_device_delete does
  // not free these pointers separately.
  rx->flows = rx->flow_set.all.handles;
  rx->channels = rx->channel_set.all.handles;
  tx->flows = tx->flow_set.all.handles;
  tx->channels = tx->channel_set.all.handles;
  tx->labels = tx->label_set.all.handles;
  drm_tx__limits_done(tx);
  drm_rx__limits_done(rx);

  if (!alloc_shared(device, device->display_groups, device->max_display_group_id,
                    stride_of(device->sizes.display_group, alignof(drm_display_group)))) {
    return AUD_ERR_NOMEMORY;
  }
  // Marks the model as changed, so the first drm_device_update_model does its work even if no
  // capabilities were set.
  device->model_changed = 1;
  return AUD_SUCCESS;
}

// Stores the current capabilities of one media type and sets how many of its records are in use.
// The combined values and the lists over all media types follow only with drm_device_update_model,
// so several types can be changed before one rebuild.
extern "C" aud_error_t drm_device_update_capabilities_for_media(drm_device *device, drm_media_type media,
                                                                const drm_media_capabilities *capabilities) {
  auto m = media_index(media);
  if (!device || !capabilities || !m) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const drm_media_capabilities &limit = device->media_limits[*m];
  // A type whose limits were never added has zero limits, so an interface limit of 0 is taken as
  // not supported.
  if (limit.interfaces == 0) {
    return AUD_ERR_NOTSUPPORTED;
  }
  const drm_media_capabilities &c = *capabilities;
  if (!counts_within(c, limit)) {
    return AUD_ERR_INVALIDDATA;
  }
  // Equal counts end here without marking the model as changed, which spares the next
  // drm_device_update_model a rebuild.
  if (counts_equal(c, device->media_capabilities[*m])) {
    return AUD_SUCCESS;
  }
  device->media_capabilities[*m] = c;
  device->model_changed = 1;
  drm_resource_media__set_curr_for_media(&device->rx->flow_set, media, c.rx_flows);
  drm_resource_media__set_curr_for_media(&device->rx->channel_set, media, c.rx_channels);
  drm_resource_media__set_curr_for_media(&device->tx->flow_set, media, c.tx_flows);
  drm_resource_media__set_curr_for_media(&device->tx->channel_set, media, c.tx_channels);
  drm_resource_media__set_curr_for_media(&device->tx->label_set, media, c.tx_labels);
  return AUD_SUCCESS;
}

extern "C" aud_error_t drm_device_update_model(drm_device *device) {
  // A null device and an unchanged model both return success, so the function can be called
  // repeatedly at little cost.
  if (!device || !device->model_changed) {
    return AUD_SUCCESS;
  }
  // The totals are rebuilt from zero, because combine only adds or takes the maximum and a lowered
  // count would otherwise remain in them.
  device->capabilities = drm_media_capabilities{};
  for (const drm_media_capabilities &c : device->media_capabilities) {
    if (c.interfaces) {
      // No overflow test is needed here. Each type's capabilities lie within its limits, and the
      // sums of those limits were checked with sums_fit when they were added.
      combine(device->capabilities, c);
    }
  }
  for (drm_resource_media *set : sets_in_finishing_order(device)) {
    drm_resource_media__update(set);
  }
  device->model_changed = 0;
  return AUD_SUCCESS;
}

// Also takes a model whose set-up stopped halfway, which is how a failed drm_device__limits_done
// is cleaned up. All records, lists and shared storage go with it, so pointers obtained from the
// model are invalid afterwards.
extern "C" void drm_device_delete(drm_device *device) {
  if (!device) {
    return;
  }
  if (drm_rx *rx = device->rx) {
    // Works on the receive part as a whole, so it runs before anything below rx is released.
    drm_rxchannels_free_format_lists(rx);
    drm_internal::shared_free(rx->channel_interface_storage);
    drm_internal::shared_free(rx->slot_storage);
    drm_internal::shared_free(rx->interface_storage);
    // The bitmaps were allocated as one plain block and not through shared_alloc, so they are
    // released with plain free.
    std::free(rx->bitmap_storage);
    drm_resource_media__free(&rx->channel_set);
    drm_resource_media__free(&rx->flow_set);
    std::free(rx);
  }
  if (drm_tx *tx = device->tx) {
    drm_internal::shared_free(tx->slot_storage);
    drm_internal::shared_free(tx->interface_storage);
    drm_resource_media__free(&tx->channel_set);
    drm_resource_media__free(&tx->flow_set);
    drm_resource_media__free(&tx->label_set);
    std::free(tx);
  }
  drm_internal::shared_free(device->display_groups);
  std::free(device);
}

// The result points into the device and lives as long as it does. The values for a single type are
// current right after an update, while those for DRM_MEDIA_TYPE_ALL date from the last
// drm_device_update_model that rebuilt them.
extern "C" const drm_media_capabilities *drm_device_media_capabilities(const drm_device *device,
                                                                       drm_media_type media) {
  if (!device) {
    return nullptr;
  }
  if (media == DRM_MEDIA_TYPE_ALL) {
    return &device->capabilities;
  }
  auto m = media_index(media);
  return m ? &device->media_capabilities[*m] : nullptr;
}

extern "C" uint16_t drm_device_max_display_group_id(const drm_device *device) {
  return device ? device->max_display_group_id : 0;
}

extern "C" drm_display_group *drm_display_group_at_index(const drm_device *device, uint16_t index) {
  // The index starts at 0, so with a maximum of 8 the last valid one is 7. The test of the array
  // matters before drm_device__limits_done, when the maximum may be set but the groups are not
  // allocated yet.
  if (!device || !device->display_groups || index >= device->max_display_group_id) {
    return nullptr;
  }
  return device->display_groups[index];
}

extern "C" uint16_t drm_display_group_get_id(const drm_display_group *group) {
  return group ? group->id : 0;
}

// The number of bytes added up as the model's allocations succeeded, beginning with the device,
// transmit and receive records; a null device gives 0.
extern "C" uint64_t drm_device_storage_size(const drm_device *device) {
  return device ? device->storage_size : 0;
}
