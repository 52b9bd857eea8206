// The flow answers of a routing device: flow pages (legacy and media, both
// directions), flow changes and receive templates.
#include "arcp.h"
#include "arcp_channels.h"
#include "arcp_media.h"
#include "aud_log.h"
#include "aud_string.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"

#include <cstring>

namespace {

// Turns a device's flow answers into entries of its transmit and receive flow tables. A page
// handler checks and adds each entry, then either rewrites the same request to ask for the next
// page or clears the stale mark, raises the change and completes the request. Answers to flow
// changes empty the table and turn their request into a fresh query, which comes back through the
// page handler. Receive templates pass through a scratch flow of the model and a per-thread
// channel buffer, both of which the next template overwrites.
constexpr unsigned k_media_types[] = {DAVED_MEDIA_TYPE_AUDIO, DAVED_MEDIA_TYPE_VIDEO,
                                      DAVED_MEDIA_TYPE_ANCILLARY};
constexpr unsigned k_template_channels = 128;
constexpr unsigned k_batch_bundles = 32;

// One template's channel subscriptions, as the template reader leaves them.
struct arcp_channels_buffer {
  // Holds the capacity when the reader is called and the number of entries read afterwards.
  uint32_t count;
  uint16_t flow_id;
  arcp_rx_template_channel entries[k_template_channels];
};
// Each thread has one buffer, and every read_template_channels call overwrites it, so its content
// must be applied before the next block is read.
thread_local arcp_channels_buffer g_arcp_channels;

// Describes an answer by direction and format. The opcode is the one to ask the next page with,
// which can differ from the opcode that was answered.
struct flow_page {
  bool tx;
  bool media;
  uint16_t opcode;
};

// An answer to adding legacy transmit flows is read like a legacy transmit page and continued with
// the plain query. Any opcode not listed counts as a legacy receive page.
flow_page page_of(uint16_t opcode) {
  switch (opcode) {
    case ARCP_OP_TX_FLOWS:
    case ARCP_OP_TX_FLOW_ADD:
      return {true, false, ARCP_OP_TX_FLOWS};
    case ARCP_OP_MEDIA_TX_FLOWS:
      return {true, true, ARCP_OP_MEDIA_TX_FLOWS};
    case ARCP_OP_MEDIA_RX_FLOWS:
      return {false, true, ARCP_OP_MEDIA_RX_FLOWS};
    default:
      return {false, false, ARCP_OP_RX_FLOWS};
  }
}

dr_device_component component_of(const flow_page &page) {
  return page.tx ? DR_DEVICE_COMPONENT_TXFLOWS : DR_DEVICE_COMPONENT_RXFLOWS;
}

uint32_t change_of(const flow_page &page) {
  return page.tx ? DR_DEVICE_CHANGE_TXFLOWS : DR_DEVICE_CHANGE_RXFLOWS;
}

// The first id each range of the request asked from, per media type (index 0: legacy and all media).
struct asked_from {
  uint16_t first[4] = {0, 0, 0, 0};
};

// Reads back the request that led to this page. It has to run before write_next_query, which
// reuses the same packet. A start of 0 means that nothing is known to have been asked; with a
// missing packet all starts are 0, and a partial page then cannot count as progress.
asked_from read_request_ranges(dr_device *device, dr_request_id request, bool media) {
  asked_from asked;
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, request);
  if (packet == nullptr) {
    return asked;
  }
  const dgcp_header *sent = &packet->message.header;
  if (!media) {
    uint16_t first = 0, last = 0;
    // Only the first range of a legacy request is looked at, as the queries written here hold just
    // one.
    if (arcp_query_range_count(sent) > 0 && arcp_query_range_at_index(sent, 0, &first, &last)) {
      asked.first[0] = first;
    }
    return asked;
  }
  const unsigned count = arcp_media_query_range_count(sent);
  for (unsigned i = 0; i < count; i++) {
    uint16_t type = 0, first = 0, last = 0;
    if (!arcp_media_query_range_at_index(sent, i, &type, &first, &last)) {
      continue;
    }
    // Audio, video and ancillary go to slots 1 to 3; any other type, such as the one for all
    // media, goes to slot 0.
    if (type >= DAVED_MEDIA_TYPE_AUDIO && type <= DAVED_MEDIA_TYPE_ANCILLARY) {
      asked.first[type - DAVED_MEDIA_TYPE_AUDIO + 1] = first;
    } else {
      asked.first[0] = first;
    }
  }
  return asked;
}

// The ids a page brought: the highest overall and per media type.
struct page_ids {
  // The overall highest id continues queries with a single range, the highest per type continues
  // media transmit queries. The progressed flag tells whether the page got as far as it was asked
  // from, which keeps paging from going round in circles.
  uint16_t highest = 0;
  uint16_t per_type[3] = {0, 0, 0};
  bool seen[3] = {false, false, false};
  bool any = false;
  bool progressed = false;
};

// Records an entry that the flow table accepted. With a page asked from 5, an entry with id 5 or
// more counts as progress; a page bringing only ids up to 4 does not.
void note_id(page_ids &ids, const asked_from &asked, uint16_t id, unsigned media_type, uint16_t media_id) {
  ids.any = true;
  if (id > ids.highest) {
    ids.highest = id;
  }
  if (id >= asked.first[0] && asked.first[0] != 0) {
    ids.progressed = true;
  }
  if (media_type >= DAVED_MEDIA_TYPE_AUDIO && media_type <= DAVED_MEDIA_TYPE_ANCILLARY) {
    const unsigned t = media_type - DAVED_MEDIA_TYPE_AUDIO;
    ids.seen[t] = true;
    if (media_id > ids.per_type[t]) {
      ids.per_type[t] = media_id;
    }
    // A range asked for one media type is measured by the id within that type, not by the overall
    // id.
    if (asked.first[t + 1] != 0 && media_id >= asked.first[t + 1]) {
      ids.progressed = true;
    }
  }
}

// Writes the next page's query into the request; false when there is nothing left to ask for.
bool write_next_query(dr_device *device, dgcp_packet *packet, const flow_page &page, const page_ids &ids) {
  // Builds the query in the packet of the running request, so the old ranges are gone afterwards.
  dr_device_init_packet(device, packet, page.opcode);
  if (!page.media) {
    arcp_query_range_init(packet);
    // Continues one past the highest id: after 12 it asks from 13, with a last id of 0 leaving the
    // end open. At 0xFFFF the next id would wrap to 0, so there is nothing more to ask.
    return ids.highest < 0xFFFF && arcp_query_range_add_range(packet, ids.highest + 1, 0) != 0;
  }
  arcp_media_query_range_init(packet);
  if (!page.tx) {
    return ids.highest < 0xFFFF &&
           arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_ALL, ids.highest + 1, 0) != 0;
  }
  // Media transmit flows come type after type: the types before the last one
  // the page brought are complete; that one and the later ones are asked from
  // where they stand.
  unsigned last_seen = 0;
  for (unsigned t = 0; t < 3; t++) {
    if (ids.seen[t]) {
      last_seen = t;
    }
  }
  unsigned ranges = 0;
  // If the page brought audio up to 40 and video up to 3, audio is done, video is asked from 4 and
  // ancillary from 1, as an unseen type stands at 0.
  for (unsigned t = last_seen; t < 3; t++) {
    const unsigned type = k_media_types[t];
    if (!dr_device_is_media_type_supported(device, type) || ids.per_type[t] == 0xFFFF) {
      continue;
    }
    if (arcp_media_query_range_add_range(packet, static_cast<uint16_t>(type),
                                         static_cast<uint16_t>(ids.per_type[t] + 1), 0) != 0) {
      ranges++;
    }
  }
  return ranges > 0;
}

// Checks one entry's id and adds it; a result other than 0 stops the page.
// budget: the bytes of the message that the page's bundles may still cover.
aud_error_t add_flow_entry(dr_device_response *response, const flow_page &page, unsigned index,
                           const asked_from &asked, page_ids &ids, size_t *budget, bool *refused) {
  // The refused flag starts as true, so every return from the checks counts as a refusal and the
  // caller raises no change. It is cleared for a missing entry and once the entry goes on to the
  // flow table.
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  *refused = true;
  const char *invalid = page.tx ? "TxFlowQuery: Invalid ID" : "RxFlowQuery: Invalid ID";
  uint16_t id = 0;
  unsigned media_type = DAVED_MEDIA_TYPE_AUDIO;
  uint16_t media_id = 0;
  const uint8_t *entry = nullptr;
  arcp_rx_bundle_view bundle{};
  if (page.media) {
    entry = arcp_resource_at_index(message, index);
    if (entry != nullptr) {
      id = arcp_media_flow_id(entry);
      media_type = arcp_media_flow_media_type(entry);
      media_id = arcp_media_flow_media_id(entry);
    }
  } else if (page.tx) {
    entry = arcp_204_tx_bundles_at_index(message, index);
    id = entry != nullptr ? arcp_204_tx_bundle_flow_id(entry) : 0;
    // Legacy flows have no separate media id; they repeat the flow id under the audio type, so
    // that note_id can treat all formats alike.
    media_id = id;
  } else if (arcp_rx_bundles_get_at_index(message, index, &bundle)) {
    entry = bundle.bundle;
    id = arcp_rx_bundle_flow_id(entry);
    media_id = id;
  }
  if (entry == nullptr) {
    // Missing entries are skipped.
    *refused = false;
    return AUD_SUCCESS;
  }
  if (!page.media) {
    // Bundles that point into one another would have one page read the same
    // bytes over and over: together they may cover no more than the message.
    const size_t extent = page.tx ? arcp_204_tx_bundle_extent(message, entry)
                                  : arcp_rx_bundle_extent(message, &bundle, *budget);
    // In a message of 400 bytes, a first bundle covering 250 leaves a budget of 150, so a second
    // one of 250 is turned down. This also bounds the work one page can cause.
    if (extent > *budget) {
      aud_log(dr_device_log(device), AUD_LOGLEVEL_WARNING, "%s: bundles overlap (entry %u)",
              page.tx ? "TxFlowQuery" : "RxFlowQuery", index);
      return AUD_ERR_INVALIDDATA;
    }
    *budget -= extent;
  }
  bool valid = true;
  if (page.tx && page.media) {
    // Media transmit ids are numbered per media type and checked against that type's count. The
    // type is tested first, so that only a known one reaches the cast and the model. All other
    // pages check the flow id against the count for the whole direction.
    valid = media_type >= DAVED_MEDIA_TYPE_AUDIO && media_type <= DAVED_MEDIA_TYPE_ANCILLARY &&
            media_id <= drm_tx_num_media_flows(device->model->tx, static_cast<drm_media_type>(media_type));
  } else {
    const uint16_t count =
        page.tx ? drm_tx_num_flows(device->model->tx) : drm_rx_num_flows(device->model->rx);
    valid = id <= count;
  }
  // An id above the model's count means that the device no longer matches the capabilities it was
  // modelled with. The device goes to ERROR, which it can leave only by being deleted.
  if (!valid) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, DR_RESULT_CAPABILITIES_CHANGED, invalid);
    return DR_RESULT_CAPABILITIES_CHANGED;
  }
  if (id == 0 || (page.tx && page.media && media_id == 0)) {
    // Id 0 names no flow: it would match a model flow that is not in use.
    return AUD_ERR_INVALIDDATA;
  }
  *refused = false;
  // This value stays if the device has no flow table for the direction.
  aud_error_t result = AUD_ERR_INVALIDPARAMETER;
  if (page.tx && device->txflows != nullptr) {
    result = page.media ? dr_txflows_add_media_flow_internal(device->txflows, entry, message)
                        : dr_txflows_add_flow_internal(device->txflows, entry, message);
  } else if (!page.tx && device->rxflows != nullptr) {
    result = page.media ? dr_rxflows_add_media_flow_internal(device->rxflows, entry, message)
                        : dr_rxflows_add_flow_internal(device->rxflows, &bundle, message);
  }
  // Entries the table turned down are not noted, so they can neither count as progress nor move
  // the start of the next query.
  if (result == AUD_SUCCESS) {
    note_id(ids, asked, id, media_type, media_id);
  }
  return result;
}

// 0x3600 raises its change only for a page without entries or with a flow of a media type.
bool media_rx_raises(const flow_page &page, const page_ids &ids) {
  // The first test lets every page through that is not a media receive page; the rest applies to
  // that kind alone.
  return !(page.media && !page.tx) || !ids.any || ids.seen[0] || ids.seen[1] || ids.seen[2];
}

// Needed before a full query, since the page handler adds what it is sent and never removes flows
// that are missing from the answer.
void empty_flow_table(dr_device *device, bool tx) {
  if (tx) {
    if (device->txflows != nullptr) {
      dr_txflows_clear(device->txflows);
    }
  } else if (device->rxflows != nullptr) {
    dr_rxflows_clear(device->rxflows);
  }
}

// Marks a flow component stale on a device in QUERYING or later that has channels of its direction.
void mark_flows_stale(dr_device *device, bool tx) {
  if (device->state < DR_DEVICE_INTERNAL_STATE_QUERYING || device->model == nullptr) {
    return;
  }
  if (tx ? device->txchannel_count == 0 : device->rxchannel_count == 0) {
    return;
  }
  dr_device_mark_component_stale_inner(device, tx ? DR_DEVICE_COMPONENT_TXFLOWS : DR_DEVICE_COMPONENT_RXFLOWS,
                                       0);
}

// Asks for every flow of a direction again from 1.
void requery_all_flows(dr_device_response *response, bool tx) {
  // Reuses the running request instead of creating a new one, so the caller's request completes
  // only when the last page has been handled.
  dr_device *device = response->device;
  dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
  if (packet == nullptr) {
    dr_device_response_complete(response, AUD_ERR_INVALIDPARAMETER);
    return;
  }
  if (device->capability_flags & ARCP_CAPABILITY_MEDIA_RESOURCES) {
    dr_device_init_packet(device, packet, tx ? ARCP_OP_MEDIA_TX_FLOWS : ARCP_OP_MEDIA_RX_FLOWS);
    arcp_media_query_range_init(packet);
    // A single range for all media types, from 1 with an open end, replaces separate ranges per
    // type.
    arcp_media_query_range_add_range(packet, ARCP_MEDIA_TYPE_ALL, 1, 0);
  } else {
    dr_device_init_packet(device, packet, tx ? ARCP_OP_TX_FLOWS : ARCP_OP_RX_FLOWS);
    arcp_query_range_init(packet);
    arcp_query_range_add_range(packet, 1, 0);
  }
  // Resets the code that handle_flow_change tests, so the request goes on as a plain query and no
  // longer as a batch or an add.
  dr_devices_set_request_code(device->set, response->request, 0);
  dr_device_response_resend(response);
}

// Applies the channel subscriptions of g_arcp_channels for a flow.
// Applies the template channels in g_arcp_channels to the flow; with no flow
// given, to the one of the buffer's flow id (none: receive channels stale).
void dr_device_handle_rxtemplate_channels(dr_device_response *response, const dr_rxflow *item,
                                          uint32_t *changed) {
  dr_device *device = response->device;
  if (item == nullptr) {
    item = dr_rxflows_find(device->rxflows, g_arcp_channels.flow_id);
    if (item == nullptr) {
      dr_device_mark_component_stale_inner(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
      return;
    }
  }
  bool stale = false;
  // Empty names are passed on as null, here and for the channel below.
  const char *device_name = item->flow.names[0][0] != '\0' ? item->flow.names[0] : nullptr;
  for (uint32_t i = 0; i < g_arcp_channels.count; i++) {
    const arcp_rx_template_channel &entry = g_arcp_channels.entries[i];
    dr_rxchannel *channel = dr_device_rxchannel_with_id(device, entry.rx_channel_id);
    // An unknown channel does not stop the others from being updated; the receive channels are
    // marked stale once, after the loop.
    if (channel == nullptr) {
      stale = true;
      continue;
    }
    // The device name is passed only along with a channel name, so an entry without a channel
    // gives neither.
    const char *channel_name = entry.sub_channel[0] != '\0' ? entry.sub_channel : nullptr;
    dr_rxchannel_update_subscription(channel, item->flow.identity.id, channel_name,
                                     channel_name != nullptr ? device_name : nullptr, entry.status, changed);
  }
  if (stale) {
    dr_device_mark_component_stale_inner(device, DR_DEVICE_COMPONENT_RXCHANNELS, 0);
  }
}

// Fills the thread's buffer with at most 128 entries. A null block or a failed read leaves a count
// of 0, so callers can run their loop without looking at the result.
bool read_template_channels(const dgcp_header *message, const uint8_t *block) {
  g_arcp_channels.count = k_template_channels;
  g_arcp_channels.flow_id = 0;
  if (block == nullptr ||
      arcp_rx_template_read_chans(message, block, &g_arcp_channels.flow_id, g_arcp_channels.entries,
                                  &g_arcp_channels.count) != AUD_SUCCESS) {
    g_arcp_channels.count = 0;
    return false;
  }
  return true;
}

// The template's configuration in the model's scratch flow.
drm_rxflow *template_flow(dr_device *device, const arcp_rx_template &source) {
  // The model hands out a scratch flow, so old configuration and status are cleared first, and the
  // result has to be added to the flow table before the next template is built.
  drm_rxflow *flow = drm_rx__temp_rxflow_for_media(device->model->rx, DAVED_MEDIA_TYPE_AUDIO);
  if (flow == nullptr) {
    return nullptr;
  }
  drm_rxflow_clear_config(flow);
  drm_rxflow_clear_status(flow);
  // A template is always audio here, and its one id serves both as flow id and as id within the
  // media type.
  flow->identity.id = source.id;
  flow->identity.media_id = source.id;
  flow->identity.media_type = DAVED_MEDIA_TYPE_AUDIO;
  aud_strlcpy(flow->identity.name, source.name, sizeof flow->identity.name);
  aud_strlcpy(flow->names[0], source.name2, sizeof flow->names[0]);
  aud_strlcpy(flow->names[1], source.name3, sizeof flow->names[1]);
  drm_rxflow_set_audio_format_samplerate(flow, source.rate);
  drm_rxflow_set_audio_format_encoding(flow, source.encoding);
  flow->num_slots = 0;
  // Takes the smaller of the two counts, so the loop stays within the interfaces the flow has room
  // for: two addresses with a capacity of one fill just one.
  const uint16_t interfaces = static_cast<uint16_t>(
      source.address_count < flow->interface_capacity ? source.address_count : flow->interface_capacity);
  flow->num_interfaces = interfaces;
  for (uint16_t i = 0; i < interfaces; i++) {
    const arcp_rx_template_address &a = source.addresses[i];
    // The port is stored in network byte order and is converted here, while the address is passed
    // on as it is. An address of 0 still takes its place, as a null address, so later ones keep
    // their index.
    if (a.inaddr_raw != 0) {
      aud_sockaddr_init_inet(&flow->interfaces[i]->address, a.inaddr_raw, ntohs(a.port_raw));
    } else {
      aud_sockaddr_init_null(&flow->interfaces[i]->address);
    }
  }
  return flow;
}

}  // namespace

// Handles one page of flows and ends in one of three ways: completed with an error, sent on to ask
// for the next page, or completed as the last page. Only the last page clears the stale mark.
void dr_device_handle_flow_page(dr_device_response *response) {
  dr_device *device = response->device;
  const flow_page page = page_of(response->opcode);
  // Taken before anything else, because the next query is written over the packet this is read
  // from.
  const asked_from asked = read_request_ranges(device, response->request, page.media);
  page_ids ids;
  const dgcp_header *message = response->message;
  const unsigned count = page.media ? arcp_resource_count(message)
                         : page.tx  ? arcp_204_tx_bundles_count(message)
                                    : arcp_rx_bundles_count(message);
  if (device->model == nullptr) {
    dr_device_response_complete(response, AUD_ERR_INVALIDSTATE);
    return;
  }
  // The budget starts at the size of the message and is shared by all legacy bundles of the page.
  size_t budget = dgcp_size(message);
  // The first failing entry ends the whole request, while entries added before it stay in the
  // table. Past the checks a failure also raises the change, since the table may have been
  // altered.
  for (unsigned i = 0; i < count; i++) {
    bool refused = false;
    const aud_error_t result = add_flow_entry(response, page, i, asked, ids, &budget, &refused);
    if (result != AUD_SUCCESS) {
      if (!refused) {
        dr_device_fire_changes(device, change_of(page));
      }
      dr_device_response_complete(response, result);
      return;
    }
  }
  // A partial page is continued under the same request, which is therefore left open unless
  // sending fails; the next answer arrives here again.
  if (arcp_status_is_page(response->status)) {
    if (!ids.progressed) {
      // A partial page that brought no flow beyond where it was asked from would be asked for again and
      // again.
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
    // When no id or media type is left to ask for, the page is treated as the last one and the
    // code below completes it.
    if (packet != nullptr && write_next_query(device, packet, page, ids)) {
      const aud_error_t sent = dr_device_send_message_to_device(device, response->request, packet);
      if (sent != AUD_SUCCESS || media_rx_raises(page, ids)) {
        dr_device_fire_changes(device, change_of(page));
      }
      if (sent != AUD_SUCCESS) {
        dr_device_response_complete(response, sent);
      }
      return;
    }
  }
  // Waits for the last page, so that channels are matched with the full set of receive flows and
  // not with part of it.
  if (!page.tx) {
    dr_device_update_flowsub_channels(device);
  }
  // The stale mark goes before the change is raised, so a callback that looks at the component
  // finds it up to date.
  dr_device_clear_component_stale(device, component_of(page));
  if (media_rx_raises(page, ids)) {
    dr_device_fire_changes(device, change_of(page));
  }
  dr_device_response_complete(response, AUD_SUCCESS);
}

// Handles the answer to adding or changing flows. Apart from batches, the table is emptied and
// queried afresh whether or not the change worked, so it ends up showing what the device reports.
void dr_device_handle_flow_change(dr_device_response *response) {
  dr_device *device = response->device;
  const bool tx = response->opcode == ARCP_OP_TX_FLOW_ADD;
  const uint32_t code = dr_devices_get_request_code(device->set, response->request);
  if (tx && code == 7) {
    dr_batch_data *batch = dr_devices_get_batch_data(device->set, response->request);
    dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
    // With nothing left in the batch the request is complete, and the transmit flows are marked
    // stale so that they get read again.
    if (batch == nullptr || packet == nullptr || batch->next >= batch->total) {
      mark_flows_stale(device, true);
      dr_device_response_complete(response, AUD_SUCCESS);
      return;
    }
    dr_device_init_packet(device, packet, ARCP_OP_TX_FLOW_ADD);
    // Each packet takes at most 32 of what remains: with 70 in total and 64 already sent, the last
    // one takes 6.
    const unsigned left = batch->total - batch->next;
    dr_device_batch_tx_flow_fill_packet(
        device, packet, static_cast<uint8_t>(left < k_batch_bundles ? left : k_batch_bundles), batch);
    dr_device_response_resend(response);
    return;
  }
  const aud_error_t mapped = dgcp_status_to_aud_error(response->status);
  // The failure is stored with the request, because the request now lives on as a query and would
  // otherwise end with the outcome of that query.
  if (mapped != AUD_SUCCESS) {
    dr_devices_set_request_result(device->set, response->request, mapped);
  } else if (tx && code == 1 && dgcp_array_msg_count(response->message) == 0) {
    // An add that reports success but brings no entry in its answer is recorded as invalid data.
    dr_devices_set_request_result(device->set, response->request, AUD_ERR_INVALIDDATA);
  }
  // The component is marked stale before its table is emptied, and stays so until the last page of
  // the new query clears it.
  mark_flows_stale(device, tx);
  empty_flow_table(device, tx);
  requery_all_flows(response, tx);
}

// Works in two passes: first the flow records, each with the channel block it points to, then the
// separate channel blocks, which name their flow by id. The second pass can thus rely on flows the
// first one added. *last_flow_id ends as the id of the last template handled and is left alone if
// there was none.
aud_error_t dr_device_handle_rxtemplate(dr_device_response *response, uint16_t *last_flow_id) {
  dr_device *device = response->device;
  const dgcp_header *message = response->message;
  uint32_t changed = 0;
  // Without a model or a receive flow table there is nothing to apply the templates to, and that
  // counts as success.
  if (device->model == nullptr || device->rxflows == nullptr) {
    return AUD_SUCCESS;
  }
  const uint16_t channels = drm_rx_num_channels(device->model->rx);
  const drm_media_capabilities *all = drm_device_media_capabilities(device->model, DRM_MEDIA_TYPE_ALL);
  const unsigned interfaces = all != nullptr ? all->interfaces : 0;
  for (const uint8_t *record = arcp_rx_template_next_flow(message, nullptr, nullptr); record != nullptr;
       record = arcp_rx_template_next_flow(message, record, nullptr)) {
    arcp_rx_template source{};
    if (arcp_rx_template_read_flow(message, record, &source, interfaces) != AUD_SUCCESS) {
      continue;
    }
    drm_rxflow *flow = template_flow(device, source);
    if (flow == nullptr) {
      continue;
    }
    // Bytes 6 and 7 of the record hold the offset of its channel block; an offset of 0 means no
    // block and gives an empty buffer.
    const dgcp_offset_t block_offset = dgcp_offset_at(record + 6);
    read_template_channels(message,
                           block_offset != 0 ? dgcp_offset_resolve(message, block_offset, 0, 1, 8) : nullptr);
    // Limits the entries to the number of receive channels: 100 entries on a device with 64
    // channels are cut to 64.
    if (g_arcp_channels.count > channels) {
      g_arcp_channels.count = channels;
    }
    *last_flow_id = source.id;
    dr_rxflow *item = nullptr;
    // AUD_ERR_DONE is not a failure: the template's channels are skipped and the loop goes on. Any
    // other error ends the call, but the changes made up to then are still reported.
    const aud_error_t result = dr_rxflows_add_template_internal(device->rxflows, flow, &item);
    if (result == AUD_SUCCESS) {
      dr_device_handle_rxtemplate_channels(response, item, &changed);
    } else if (result != AUD_ERR_DONE) {
      if (changed) {
        dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXCHANNELS);
      }
      dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXFLOWS);
      return result;
    }
  }
  for (const uint8_t *block = arcp_rx_template_next_chans(message, nullptr, nullptr); block != nullptr;
       block = arcp_rx_template_next_chans(message, block, nullptr)) {
    // No flow is passed along here, so the flow is found by the id that was just read into the
    // buffer.
    read_template_channels(message, block);
    dr_device_handle_rxtemplate_channels(response, nullptr, &changed);
  }
  // Channel changes from both passes are gathered into one notification. The change for the flows
  // themselves is left to the callers.
  if (changed) {
    dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXCHANNELS);
  }
  return AUD_SUCCESS;
}

// Applies a page of templates, then asks for the next one or completes the request. As with flow
// pages, the starting id is read before the packet is reused.
void dr_device_handle_rxtemplate_page(dr_device_response *response) {
  dr_device *device = response->device;
  const asked_from asked = read_request_ranges(device, response->request, false);
  uint16_t last = 0;
  const aud_error_t result = dr_device_handle_rxtemplate(response, &last);
  if (result != AUD_SUCCESS) {
    dr_device_response_complete(response, result);
    return;
  }
  if (arcp_status_is_page(response->status)) {
    // For a page asked from 9, a last id of 12 leads to a query from 13, while a last id of 8 ends
    // the request. 0xFFFF ends it too, as one more would wrap to 0.
    if (last == 0 || last < asked.first[0] || last == 0xFFFF) {
      // No template beyond where the page was asked from: asking again would bring the same.
      dr_device_response_complete(response, AUD_ERR_INVALIDDATA);
      return;
    }
    dgcp_packet *packet = dr_devices_get_request_packet(device->set, response->request);
    if (packet != nullptr) {
      dr_device_init_packet(device, packet, ARCP_OP_RX_TEMPLATES);
      arcp_query_range_init(packet);
      arcp_query_range_add_range(packet, static_cast<uint16_t>(last + 1), 0);
      dr_device_response_resend(response);
      return;
    }
  }
  // Templates fill the receive flow table, so the receive flow component becomes current once the
  // last page is in.
  dr_device_clear_component_stale(device, DR_DEVICE_COMPONENT_RXFLOWS);
  dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXFLOWS);
  dr_device_response_complete(response, AUD_SUCCESS);
}

// Handles the answer to a template change. Unlike handle_flow_change it applies the templates in
// the answer directly and starts no new query. A failure status is kept as the request's result
// and does not stop the templates from being applied.
void dr_device_handle_rxtemplate_change(dr_device_response *response) {
  dr_device *device = response->device;
  const aud_error_t mapped = dgcp_status_to_aud_error(response->status);
  if (mapped != AUD_SUCCESS) {
    dr_devices_set_request_result(device->set, response->request, mapped);
  }
  uint16_t last = 0;
  dr_device_handle_rxtemplate(response, &last);
  dr_device_fire_changes(device, DR_DEVICE_CHANGE_RXFLOWS);
  dr_device_response_complete(response, AUD_SUCCESS);
}
