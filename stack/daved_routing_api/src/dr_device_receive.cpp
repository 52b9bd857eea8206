// The receive side of a routing device: its receive channel array, flow
// tables, display groups and receive-flow error tables, built after the
// model, and the answers that fill them page by page (receive channels,
// error reports, display groups).
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_log.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads two bytes, high byte first: 0x12, 0x34 gives 0x1234. No alignment is needed.
uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Gives 0 when the model has no entry for all media types; build_error_tables() then creates no
// tables.
uint16_t all_media_interfaces(const dr_device *device) {
  const drm_media_capabilities *all = drm_device_media_capabilities(device->model, DRM_MEDIA_TYPE_ALL);
  return all != nullptr ? all->interfaces : 0;
}

// Called only for a channel count above 0: calloc may return null for a size of 0, which would be
// taken for lack of memory here.
aud_error_t build_rxchannels(dr_device *device) {
  const uint16_t count = drm_rx_num_channels(device->model->rx);
  device->rxchannels = static_cast<dr_rxchannel **>(std::calloc(count, sizeof(dr_rxchannel *)));
  if (device->rxchannels == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  // The count kept is what the collector reports, not the size allocated. Later id checks use it
  // as their upper bound, so they stay within the entries that were filled.
  device->rxchannel_count =
      dr_collect_media_channels(&device->model->rx->channel_set, device->rxchannels, count,
                                [device](dr_rxchannel *channel) { dr_rxchannel_init(device, channel); });
  return AUD_SUCCESS;
}

// Creates one flat table per error kind announced in the capabilities answer, with flows times
// interfaces entries: 32 flows on 2 interfaces need 64. On failure the tables built so far stay in
// device->errors for dr_device_delete_receive_side() to free.
aud_error_t build_error_tables(dr_device *device, const dgcp_header *capabilities, const char **step) {
  dr_rxflow_errors &errors = device->errors;
  errors.flag_kinds = arcp_node_query_per_rxflow_error_flags(capabilities);
  errors.field_kinds = arcp_node_query_per_rxflow_error_fields(capabilities);
  const uint16_t flows = drm_rx_num_flows(device->model->rx);
  const uint16_t interfaces = all_media_interfaces(device);
  // Not an error: the tables stay null, and dr_device_handle_error_report() ignores reports for a
  // null table.
  if ((errors.flag_kinds == 0 && errors.field_kinds == 0) || flows == 0 || interfaces == 0) {
    return AUD_SUCCESS;
  }
  errors.flows = flows;
  errors.interfaces = interfaces;
  // Widened before multiplying, because the product of two large 16-bit counts can exceed an int.
  const size_t entries = size_t{flows} * interfaces;
  if (errors.flag_kinds != 0) {
    *step = "flags alloc";
    errors.flags = static_cast<uint16_t *>(std::calloc(entries, sizeof(uint16_t)));
    if (errors.flags == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
  }
  // Bit n of field_kinds stands for table n. A value of 0x05 allocates tables 0 and 2 and leaves
  // the others as they are.
  for (unsigned bit = 0; bit < DR_RXFLOW_ERROR_FIELD_TABLES; bit++) {
    if (errors.field_kinds & (1u << bit)) {
      *step = "fields alloc";
      errors.fields[bit] = static_cast<uint32_t *>(std::calloc(entries, sizeof(uint32_t)));
      if (errors.fields[bit] == nullptr) {
        return AUD_ERR_NOMEMORY;
      }
    }
  }
  return AUD_SUCCESS;
}

// Positions are 1-based, as in the queries. *position is written only when true is returned.
bool first_stale_rxchannel(const dr_device *device, uint16_t *position) {
  for (unsigned i = 0; i < device->rxchannel_count; i++) {
    if (dr_rxchannel_is_stale(device->rxchannels[i])) {
      *position = static_cast<uint16_t>(i + 1);
      return true;
    }
  }
  return false;
}

// Re-queries the rest of a receive channel exchange; true when the handling ends here.
bool requery_rxchannels(dr_device_response *response, bool media) {
  dr_device *device = response->device;
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    return false;
  }
  // The legacy query restarts at the first stale channel and runs to the end, while the media
  // query lists the stale ranges.
  if (!media) {
    uint16_t first = 0;
    if (!first_stale_rxchannel(device, &first)) {
      return false;
    }
    dr_device_init_packet(device, packet, ARCP_OP_RX_CHANNELS);
    arcp_query_range_init(packet);
    arcp_query_range_add_range(packet, first, 0);
  } else {
    dr_device_init_packet(device, packet, ARCP_OP_MEDIA_RX_CHANNELS);
    arcp_media_query_range_init(packet);
    const unsigned ranges = dr_media_device_add_stale_ranges(device, packet, DR_DEVICE_COMPONENT_RXCHANNELS);
    if (ranges == 0) {
      return false;
    }
  }
  // The same request is sent again and stays open, so the caller must return without completing
  // the response.
  dr_device_response_resend(response);
  return true;
}

struct error_report_kind {
  uint16_t opcode;
  int table; /* -1: the flags table */
  uint32_t change;
};

// The rows do not follow the table numbers: FIELD3 comes before FIELD2. The second column, not the
// row index, selects the table; the third is the change bit to fire.
constexpr error_report_kind k_error_reports[] = {
    {ARCP_OP_RX_FLOW_ERROR_FLAGS, -1, 0x1000},  {ARCP_OP_RX_FLOW_ERROR_FIELD0, 0, 0x2000},
    {ARCP_OP_RX_FLOW_ERROR_FIELD1, 1, 0x4000},  {ARCP_OP_RX_FLOW_ERROR_FIELD3, 3, 0x8000},
    {ARCP_OP_RX_FLOW_ERROR_FIELD2, 2, 0x10000}, {ARCP_OP_RX_FLOW_ERROR_FIELD4, 4, 0x20000}};

}  // namespace

// Builds channels, flow table, display groups and error tables in that order. *step is set before
// an allocation, so after a failure it names the one that failed. Nothing is rolled back here;
// parts already built remain on the device.
aud_error_t dr_device_build_receive_side(dr_device *device, const dgcp_header *capabilities,
                                         const char **step) {
  drm_device *model = device->model;
  if (drm_rx_num_channels(model->rx) > 0) {
    *step = "RXC alloc";
    aud_error_t result = build_rxchannels(device);
    if (result != AUD_SUCCESS) {
      return result;
    }
    *step = "RXF alloc";
    const drm_media_capabilities *all = drm_device_media_capabilities(model, DRM_MEDIA_TYPE_ALL);
    device->rxflows =
        dr_rxflows_new(device, dr_devices_get_handles(device->set), all != nullptr ? all->rx_slots : 0);
    if (device->rxflows == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
  }
  if (drm_device_max_display_group_id(model) > 0) {
    *step = "DG alloc";
    const aud_error_t result = dr_display_groups_new(device);
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  return build_error_tables(device, capabilities, step);
}

// Also drops the tx flows, which the build function above does not create. The rx channel array is
// freed without touching the channels it points to.
void dr_device_delete_receive_side(dr_device *device) {
  dr_rxflows_delete(device->rxflows);
  device->rxflows = nullptr;
  dr_txflows_delete(device->txflows);
  device->txflows = nullptr;
  std::free(device->rxchannels);
  device->rxchannels = nullptr;
  device->rxchannel_count = 0;
  dr_display_groups_delete(device);
  dr_rxflow_errors &errors = device->errors;
  std::free(errors.flags);
  // Taken by reference so that the null lands in the errors structure and not in a copy of the
  // pointer.
  for (uint32_t *&table : errors.fields) {
    std::free(table);
    table = nullptr;
  }
  // Resets the counts and kind masks too, and with them the flags pointer, which was freed above
  // but not yet cleared.
  errors = dr_rxflow_errors{};
}

// Ids are 1-based: with 4 channels, 1 to 4 are valid, while 0 and 5 give null.
dr_rxchannel *dr_device_rxchannel_with_id(dr_device *device, uint16_t id) {
  if (device == nullptr || id == 0 || id > device->rxchannel_count) {
    return nullptr;
  }
  return device->rxchannels[id - 1];
}

// Consumes the pending removal flags and fires one event however many channels had one. The flags
// are cleared before the event, so a listener no longer sees them set.
void dr_device_update_flowsub_channels(dr_device *device) {
  bool any = false;
  for (unsigned i = 0; i < device->rxchannel_count; i++) {
    dr_rxchannel *channel = device->rxchannels[i];
    if (dr_rxchannel_get_flowsub_schedule_remove(channel)) {
      dr_rxchannel_set_flowsub_schedule_remove(channel, 0);
      any = true;
    }
  }
  if (any) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXCHANNELS);
  }
}

// Applies one page of channel entries, then either asks for the rest or completes the exchange.
// The first bad entry ends the loop, but entries before it stay applied.
void dr_device_handle_rxchannel_page(dr_device_response *response, bool media) {
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  uint32_t changed = 0;
  bool progressed = false;
  aud_error_t stop = AUD_SUCCESS;
  const unsigned count = media ? arcp_resource_count(message) : arcp_204_rx_channels_count(message);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *entry =
        media ? arcp_resource_at_index(message, i) : arcp_204_rx_channels_at_index(message, i);
    if (entry == nullptr) {
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    const uint16_t id = media ? be16(entry + 2) : arcp_204_rx_channel_id(entry);
    // An id past the array, such as 9 with 8 channels, means the device no longer matches the
    // model it was built from. The whole device goes to the error state, not just this request.
    if (id > device->rxchannel_count) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                          "RxChannelQuery: invalid ID");
      stop = DR_RESULT_CAPABILITIES_CHANGED;
      break;
    }
    if (id == 0) {
      // Position 0 names no channel.
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    dr_rxchannel *channel = device->rxchannels[id - 1];
    // Staleness is read before the update, which may clear it. One stale channel on the page is
    // enough to count as progress.
    progressed = dr_rxchannel_is_stale(channel) || progressed;
    const aud_error_t result = media ? dr_rxchannel_media_update(channel, entry, message, &changed)
                                     : dr_rxchannel_update(channel, entry, message, &changed);
    if (result != AUD_SUCCESS) {
      stop = result;
      break;
    }
  }
  // Fired even when the loop stopped early, because the channels updated before the stop have
  // really changed.
  if (changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXCHANNELS);
  }
  if (stop != AUD_SUCCESS) {
    dr_device_response_complete(response, stop);
    return;
  }
  // Only a partial page leads to another query. If 64 channels are stale and the page brings 1 to
  // 32, a legacy re-query starts at 33.
  if (arcp_status_is_page(response->status)) {
    uint16_t first = 0;
    if (first_stale_rxchannel(device, &first) && !progressed) {
      // A partial page that brought no stale channel would be asked for again and again.
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    if (requery_rxchannels(response, media)) {
      return;
    }
  }
  // The component is cleared before completion, so the response callback already finds it fresh.
  dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXCHANNELS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

void dr_device_handle_error_report(dr_device_response *response) {
  dr_device *device = response->device;
  const error_report_kind *kind = nullptr;
  for (const error_report_kind &k : k_error_reports) {
    if (k.opcode == response->opcode) {
      kind = &k;
    }
  }
  dr_rxflow_errors &errors = device->errors;
  // An opcode without a row or a kind whose table was never allocated is dropped and still
  // completed with success.
  if (kind == nullptr ||
      (kind->table < 0 ? errors.flags == nullptr : errors.fields[kind->table] == nullptr)) {
    dr_device_response_complete(response, AUD_SUCCESS);
    return;
  }
  arcp_rxflow_error_table report{};
  // The entry size must match the table: 2 bytes for the flags, 4 for a field. The report is
  // checked against the stored dimensions before a single entry is written.
  if (arcp_rxflow_error_table_read(response->message, errors.flows, errors.interfaces, &report) !=
          AUD_SUCCESS ||
      report.entry_size != (kind->table < 0 ? 2u : 4u)) {
    dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
    return;
  }
  bool changed = false;
  for (unsigned flow = 0; flow < errors.flows; flow++) {
    for (unsigned intf = 0; intf < errors.interfaces; intf++) {
      // Rows are flows and columns are interfaces: flow 3, interface 1 of 2 lands at 3 * 2 + 1 =
      // 7.
      const size_t at = size_t{flow} * errors.interfaces + intf;
      const uint32_t value = arcp_rxflow_error_table_entry(&report, flow, intf);
      if (kind->table < 0) {
        // The comparison comes before the store, and || changed keeps earlier differences. A
        // report that repeats the known values fires nothing.
        changed = errors.flags[at] != static_cast<uint16_t>(value) || changed;
        errors.flags[at] = static_cast<uint16_t>(value);
      } else {
        changed = errors.fields[kind->table][at] != value || changed;
        errors.fields[kind->table][at] = value;
      }
    }
  }
  // The report's two leading words are kept per kind. They are stored on each accepted report but
  // do not count as a change.
  uint32_t *words = kind->table < 0 ? errors.flags_words : errors.fields_words[kind->table];
  words[0] = report.report[0];
  words[1] = report.report[1];
  if (changed) {
    dr_device_fire_changes(device, kind->change);
  }
  dr_device_response_complete(response, AUD_SUCCESS);
}

void dr_device_handle_display_group_page(dr_device_response *response) {
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  // In other states the limit is 0, so display_groups is not indexed and any non-zero id counts as
  // invalid.
  const uint16_t highest =
      device->state == DR_DEVICE_INTERNAL_STATE_QUERIED || device->state == DR_DEVICE_INTERNAL_STATE_ACTIVE
          ? device->display_group_count
          : 0;
  uint32_t changed = 0;
  bool progressed = false;
  aud_error_t result = AUD_SUCCESS;
  aud_error_t stop = AUD_SUCCESS;
  const unsigned count = arcp_resource_count(message);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t *element = arcp_resource_at_index(message, i);
    if (element == nullptr) {
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    const uint16_t id = arcp_display_group_id(element);
    if (id > highest) {
      dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED,
                          "DisplayGroupQuery: invalid ID");
      stop = DR_RESULT_CAPABILITIES_CHANGED;
      break;
    }
    if (id == 0) {
      // Id 0 names no group.
      stop = AUD_ERR_INVALIDDATA;
      break;
    }
    dr_display_group_entry *entry = &device->display_groups[id - 1];
    // As with the channels, the flag has to be read before the update can clear it.
    progressed = entry->stale != 0 || progressed;
    result = dr_display_group_update(entry, element, message, &changed);
  }
  if (stop != AUD_SUCCESS) {
    if (changed) {
      dr_device_fire_changes(device, DR_DEVICE_CHANGE_DISPLAY_GROUPS);
    }
    dr_device_response_complete(response, stop);
    return;
  }
  if (arcp_status_is_page(response->status)) {
    // Looks for the lowest stale group and leaves the function once it has one. If none is stale,
    // the loop runs out and the exchange ends normally, although the status said partial.
    for (uint16_t id = 1; id <= device->display_group_count; id++) {
      if (!dr_display_group_is_stale(device, id)) {
        continue;
      }
      // changed is local to this page, so its event must fire before the re-query; the handler of
      // the next page would not know of it.
      if (changed) {
        dr_device_fire_changes(device, DR_DEVICE_CHANGE_DISPLAY_GROUPS);
      }
      dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
      if (!progressed || packet == nullptr) {
        // A partial page that brought no stale group would be asked for again and again.
        dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
        return;
      }
      dr_device_init_packet(device, packet, ARCP_OP_DISPLAY_GROUPS);
      arcp_media_query_range_init(packet);
      arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_ALL, id, 0);
      dr_device_response_resend(response);
      return;
    }
  }
  // The stale event comes first, then the group changes, then completion, so the callback runs
  // after both.
  dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_DISPLAY_GROUPS);
  if (changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_DISPLAY_GROUPS);
  }
  dr_device_response_complete(response, result);
}
