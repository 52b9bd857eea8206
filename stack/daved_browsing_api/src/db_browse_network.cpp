// The browse result tree. Arrays of node pointers are kept by hand (count,
// capacity, doubled when full) because their growth is part of the
// interface; every allocation goes through alloc_ok() so that tests can make
// any one of them fail.
#include <strings.h>

#include <cstring>
#include <new>

#include "aud_string.h"
#include "db_browse_network.h"

struct db_browse_network {
  db_browse *context = nullptr;
  const db_browse_config *config = nullptr;
  db_browse_types types = 0;
  db_browse_node_changed_callback node_changed = nullptr;
  db_browse_network_changed_callback network_changed = nullptr;
  uint32_t num_devices = 0;
  uint32_t max_devices = 0;
  db_browse_device **devices = nullptr;
  uint32_t num_sdps = 0;
  uint32_t max_sdps = 0;
  db_browse_sdp_descriptor **sdps = nullptr;
};

namespace {

constexpr uint32_t kInitialDevices = 8;
constexpr uint32_t kInitialSdps = 8;
constexpr uint32_t kInitialChannels = 2;
constexpr uint32_t kInitialLabels = 1;
constexpr uint32_t kDeviceTypeBits[] = {DB_BROWSE_TYPE_MEDIA_DEVICE, DB_BROWSE_TYPE_CONMON_DEVICE,
                                        DB_BROWSE_TYPE_SAFE_MODE, DB_BROWSE_TYPE_UPGRADE_MODE,
                                        DB_BROWSE_TYPE_VIA_DEVICE};

unsigned g_fail_countdown = 0;

bool alloc_ok() {
  if (g_fail_countdown == 0) {
    return true;
  }
  return --g_fail_countdown != 0;
}

template <class T>
T **alloc_array(uint32_t n) {
  if (!alloc_ok()) {
    return nullptr;
  }
  return new (std::nothrow) T *[n]();
}

// Makes room for one more entry, doubling a full array; false when memory is short.
template <class T>
bool make_room(T **&array, uint32_t count, uint32_t &capacity, uint32_t initial) {
  if (array != nullptr && count < capacity) {
    return true;
  }
  const uint32_t wanted = array == nullptr ? initial : capacity * 2;
  T **grown = alloc_array<T>(wanted);
  if (grown == nullptr) {
    return false;
  }
  if (array != nullptr) {
    std::memcpy(grown, array, count * sizeof(T *));
  }
  delete[] array;
  array = grown;
  capacity = wanted;
  return true;
}

template <class T>
void insert_at(T **array, uint32_t &count, uint32_t at, T *node) {
  std::memmove(array + at + 1, array + at, (count - at) * sizeof(T *));
  array[at] = node;
  ++count;
}

template <class T>
void erase_at(T **array, uint32_t &count, uint32_t at) {
  std::memmove(array + at, array + at + 1, (count - at - 1) * sizeof(T *));
  --count;
}

uint32_t combine(const uint32_t (&slots)[DB_BROWSE_NETWORK_SLOTS]) {
  return slots[0] | slots[1] | slots[2];
}

void set_changed(int *changed) {
  if (changed != nullptr) {
    *changed = 1;
  }
}

bool name_fits(const char *name) {
  return std::strlen(name) < DAVED_NAME_SIZE;
}

void copy_name_cut(daved_name_t out, const char *name) {
  aud_strlcpy(out, name, DAVED_NAME_SIZE);
}

uint32_t slot_of(const db_browse_network *network, uint32_t net) {
  const uint32_t count = network->config != nullptr ? network->config->num_networks : 1;
  return net < count && net < DB_BROWSE_MAX_NETWORKS ? net : 2;
}

void report(db_browse_network *network, db_node_type type, void *node, db_node_change_t change) {
  if (network->node_changed != nullptr) {
    db_node_t n;
    n.type = type;
    n.node.any = node;
    network->node_changed(network->context, &n, change);
  }
}

void free_label(db_browse_label *label) {
  delete label;
}

void free_channel(db_browse_channel *channel) {
  for (uint32_t i = 0; i < channel->num_labels; ++i) {
    free_label(channel->labels[i]);
  }
  delete[] channel->labels;
  delete channel;
}

void free_device(db_browse_device *device) {
  for (uint32_t i = 0; i < device->num_channels; ++i) {
    free_channel(device->channels[i]);
  }
  delete[] device->channels;
  vector_char__clear(&device->fqdn);
  delete device;
}

void free_sdp(db_browse_sdp_descriptor *sdp) {
  sdp_parsed_buffer__delete(sdp->sdp);
  delete[] sdp->name;
  delete sdp;
}

// Where a name is or would go in the case-insensitive order; *found when present.
uint32_t device_position(const db_browse_network *network, const char *name, bool *found) {
  for (uint32_t i = 0; i < network->num_devices; ++i) {
    const int c = strcasecmp(network->devices[i]->name, name);
    if (c == 0) {
      *found = true;
      return i;
    }
    if (c > 0) {
      *found = false;
      return i;
    }
  }
  *found = false;
  return network->num_devices;
}

// Removals match the name exactly, case included.
int32_t exact_device_index(const db_browse_network *network, const char *name) {
  bool found = false;
  const uint32_t at = device_position(network, name, &found);
  if (found && std::strcmp(network->devices[at]->name, name) == 0) {
    return static_cast<int32_t>(at);
  }
  return -1;
}

// db_browse_network_get_device
aud_error_t get_device(db_browse_network *network, const char *name, db_browse_device **out, bool *created) {
  bool found = false;
  const uint32_t at = device_position(network, name, &found);
  *created = false;
  if (found) {
    *out = network->devices[at];
    return AUD_SUCCESS;
  }
  if (!make_room(network->devices, network->num_devices, network->max_devices, kInitialDevices)) {
    return AUD_ERR_NOMEMORY;
  }
  if (!name_fits(name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_device *device = alloc_ok() ? new (std::nothrow) db_browse_device{} : nullptr;
  if (device == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  device->network = network;
  vector_char__init(&device->fqdn);
  copy_name_cut(device->name, name);
  if (network->types & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    device->channels = alloc_array<db_browse_channel>(kInitialChannels);
    if (device->channels == nullptr) {
      free_device(device);
      return AUD_ERR_NOMEMORY;
    }
    device->max_channels = kInitialChannels;
  }
  insert_at(network->devices, network->num_devices, at, device);
  *out = device;
  *created = true;
  return AUD_SUCCESS;
}

void drop_device(db_browse_network *network, db_browse_device *device, bool reported) {
  for (uint32_t i = 0; i < network->num_devices; ++i) {
    if (network->devices[i] == device) {
      erase_at(network->devices, network->num_devices, i);
      break;
    }
  }
  if (reported) {
    device->reporting_type = device->advert_flags;
    report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_REMOVED);
  }
  free_device(device);
}

void drop_device_if_empty(db_browse_network *network, db_browse_device *device, int *changed) {
  if (device->advert_flags == 0 && device->num_channels == 0) {
    drop_device(network, device, true);
    set_changed(changed);
  }
}

const char *fqdn_text(const db_browse_device *device) {
  return device->fqdn.size != 0 ? device->fqdn.data : "";
}

// db_browse_device_set_fqdn. The room for the text was reserved beforehand.
bool set_fqdn(db_browse_device *device, const char *fqdn) {
  if (fqdn == nullptr || fqdn[0] == '\0') {
    const bool had = device->fqdn.size != 0 || device->host_name[0] != '\0';
    vector_char__clear(&device->fqdn);
    device->host_name[0] = '\0';
    return had;
  }
  bool changed = false;
  daved_name_t host;
  const size_t label = std::strcspn(fqdn, ".");
  const size_t n = label < DAVED_NAME_SIZE - 1 ? label : DAVED_NAME_SIZE - 1;
  std::memcpy(host, fqdn, n);
  host[n] = '\0';
  if (std::strcmp(host, device->host_name) != 0) {
    std::memcpy(device->host_name, host, sizeof host);
    changed = true;
  }
  if (std::strcmp(fqdn_text(device), fqdn) != 0) {
    vector_char__assign(&device->fqdn, fqdn, std::strlen(fqdn) + 1);
    changed = true;
  }
  return changed;
}

bool reserve_fqdn(db_browse_device *device, const char *fqdn) {
  if (fqdn == nullptr || fqdn[0] == '\0' || std::strcmp(fqdn_text(device), fqdn) == 0) {
    return true;
  }
  return alloc_ok() && vector_char__reserve(&device->fqdn, std::strlen(fqdn) + 1);
}

template <class T>
bool update(T &field, const T &value) {
  if (std::memcmp(&field, &value, sizeof(T)) == 0) {
    return false;
  }
  std::memcpy(&field, &value, sizeof(T));
  return true;
}

// A value that failed to read may still be in its field (only the present bit
// tells); such a field is filed as absent, zero.
daved_advert_txt_cmcp cmcp_as_read(daved_advert_txt_cmcp a) {
  if ((a.present & DAVED_ADVERT_CMCP_ID) == 0) {
    a.device.device_id = daved_id64{};
  }
  if ((a.present & DAVED_ADVERT_CMCP_PROCESS) == 0) {
    a.device.process_id = 0;
  }
  if ((a.present & DAVED_ADVERT_CMCP_VID) == 0) {
    a.vendor = daved_id64{};
  }
  if ((a.present & DAVED_ADVERT_CMCP_VBA) == 0) {
    std::memset(a.vba, 0, sizeof a.vba);
  }
  if ((a.present & DAVED_ADVERT_CMCP_MF) == 0) {
    a.manufacturer = daved_id64{};
  }
  if ((a.present & DAVED_ADVERT_CMCP_MODEL) == 0) {
    a.model = daved_id64{};
  }
  if ((a.present & DAVED_ADVERT_CMCP_CHANNELS) == 0) {
    a.channels = 0;
  }
  return a;
}

bool update_text(char (&field)[DB_BROWSE_ROUTER_INFO_SIZE], const char *value) {
  char cut[DB_BROWSE_ROUTER_INFO_SIZE];
  aud_strlcpy(cut, value != nullptr ? value : "", sizeof cut);
  if (std::strcmp(field, cut) == 0) {
    return false;
  }
  std::memcpy(field, cut, sizeof cut);
  return true;
}

// Steps shared by every device advert; fill(device) copies the type's fields
// and says whether any differed.
template <class Fill>
aud_error_t add_device_advert(db_browse_network *network, uint32_t net, const char *name, const char *fqdn,
                              bool has_address, const uint32_t *address, uint32_t type, int *changed_out,
                              Fill &&fill) {
  if (network == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!name_fits(name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_device *device = nullptr;
  bool created = false;
  aud_error_t err = get_device(network, name, &device, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (!reserve_fqdn(device, fqdn)) {
    if (created) {
      drop_device(network, device, false);
    }
    return AUD_ERR_NOMEMORY;
  }
  bool changed = false;
  const uint32_t slot = slot_of(network, net);
  if (!(device->advert_flags_by_slot[slot] & type)) {
    device->advert_flags_by_slot[slot] |= type;
    device->advert_flags = combine(device->advert_flags_by_slot);
    changed = true;
  }
  changed |= set_fqdn(device, fqdn);
  if (has_address) {
    const uint32_t wanted = address != nullptr ? *address : 0;
    if (device->address != wanted) {
      device->address = wanted;
      changed = true;
    }
  }
  changed |= fill(device);
  device->reporting_type = type;
  if (changed) {
    set_changed(changed_out);
  }
  report(network, DB_NODE_TYPE_DEVICE, device,
         created ? DB_NODE_CHANGE_ADDED : (changed ? DB_NODE_CHANGE_MODIFIED : DB_NODE_CHANGE_UNCHANGED));
  device->reporting_type = 0;
  return AUD_SUCCESS;
}

void zero_type_fields(db_browse_device *device, uint32_t type) {
  switch (type) {
    case DB_BROWSE_TYPE_MEDIA_DEVICE:
      std::memset(&device->media, 0, sizeof device->media);
      break;
    case DB_BROWSE_TYPE_CONMON_DEVICE:
      std::memset(&device->conmon, 0, sizeof device->conmon);
      break;
    case DB_BROWSE_TYPE_SAFE_MODE:
      std::memset(&device->safe_mode, 0, sizeof device->safe_mode);
      break;
    case DB_BROWSE_TYPE_UPGRADE_MODE:
      std::memset(&device->upgrade_mode, 0, sizeof device->upgrade_mode);
      break;
    case DB_BROWSE_TYPE_VIA_DEVICE:
      std::memset(&device->via, 0, sizeof device->via);
      break;
    default:
      break;
  }
}

// Clears one type's bit in a slot; true when it was set.
bool clear_type(db_browse_device *device, uint32_t slot, uint32_t type) {
  if (!(device->advert_flags_by_slot[slot] & type)) {
    return false;
  }
  device->advert_flags_by_slot[slot] &= ~type;
  device->advert_flags = combine(device->advert_flags_by_slot);
  if (!(device->advert_flags & type)) {
    zero_type_fields(device, type);
  }
  if (device->advert_flags == 0) {
    vector_char__clear(&device->fqdn);
    device->host_name[0] = '\0';
  }
  return true;
}

void report_device_after_removal(db_browse_network *network, db_browse_device *device, uint32_t reporting) {
  if (device->advert_flags != 0 || device->num_channels != 0) {
    device->reporting_type = reporting;
    report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_MODIFIED);
    device->reporting_type = 0;
  } else {
    for (uint32_t i = 0; i < network->num_devices; ++i) {
      if (network->devices[i] == device) {
        erase_at(network->devices, network->num_devices, i);
        break;
      }
    }
    device->reporting_type = reporting;
    report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_REMOVED);
    free_device(device);
  }
}

aud_error_t remove_device_type(db_browse_network *network, uint32_t net, const char *name, uint32_t type,
                               int *changed) {
  if (network == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const int32_t at = exact_device_index(network, name);
  if (at < 0) {
    return DB_BROWSE_ERR_NO_DEVICE;
  }
  db_browse_device *device = network->devices[at];
  if (!clear_type(device, slot_of(network, net), type)) {
    return AUD_SUCCESS;
  }
  set_changed(changed);
  report_device_after_removal(network, device, type);
  return AUD_SUCCESS;
}

// The channel of that id, created when absent; null when out of memory.
db_browse_channel *get_channel(db_browse_device *device, uint16_t id, const daved_formats *formats,
                               bool *created) {
  *created = false;
  uint32_t at = 0;
  while (at < device->num_channels && device->channels[at]->id < id) {
    ++at;
  }
  if (at < device->num_channels && device->channels[at]->id == id) {
    return device->channels[at];
  }
  if (!make_room(device->channels, device->num_channels, device->max_channels, kInitialChannels)) {
    return nullptr;
  }
  db_browse_channel *channel = alloc_ok() ? new (std::nothrow) db_browse_channel{} : nullptr;
  if (channel == nullptr) {
    return nullptr;
  }
  channel->labels = alloc_array<db_browse_label>(kInitialLabels);
  if (channel->labels == nullptr) {
    delete channel;
    return nullptr;
  }
  channel->max_labels = kInitialLabels;
  channel->device = device;
  channel->id = id;
  if (formats != nullptr) {
    channel->formats = *formats;
  }
  daved_formats_get_legacy_encodings(&channel->formats, channel->legacy_encodings);
  insert_at(device->channels, device->num_channels, at, channel);
  *created = true;
  return channel;
}

void drop_channel(db_browse_network *network, db_browse_channel *channel) {
  db_browse_device *device = channel->device;
  for (uint32_t i = 0; i < device->num_channels; ++i) {
    if (device->channels[i] == channel) {
      erase_at(device->channels, device->num_channels, i);
      break;
    }
  }
  report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_REMOVED);
  free_channel(channel);
}

// A channel left without bits and labels goes, then a device left without bits and channels.
void cascade_from_channel(db_browse_network *network, db_browse_channel *channel, int *changed) {
  db_browse_device *device = channel->device;
  if (channel->advert_flags == 0 && channel->num_labels == 0) {
    drop_channel(network, channel);
    set_changed(changed);
  }
  drop_device_if_empty(network, device, changed);
}

// Steps 1 and 2 of channel and label adverts: the device and the channel.
aud_error_t device_and_channel(db_browse_network *network, const char *device_name, uint16_t channel_id,
                               const daved_formats *formats, int *changed, db_browse_channel **out,
                               bool *channel_created) {
  db_browse_device *device = nullptr;
  bool created = false;
  aud_error_t err = get_device(network, device_name, &device, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (created) {
    report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_ADDED);
    set_changed(changed);
  }
  *out = get_channel(device, channel_id, formats, channel_created);
  if (*out == nullptr) {
    drop_device_if_empty(network, device, changed);
    return AUD_ERR_NOMEMORY;
  }
  return AUD_SUCCESS;
}

bool sdp_same_origin(const db_browse_sdp_descriptor *held, uint32_t net, const sdp_descriptor *d) {
  const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
  return held->network == net && h->origin_address == d->origin_address;
}

void remove_sdp_at(db_browse_network *network, uint32_t at, int *changed) {
  db_browse_sdp_descriptor *sdp = network->sdps[at];
  erase_at(network->sdps, network->num_sdps, at);
  report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, sdp, DB_NODE_CHANGE_REMOVED);
  free_sdp(sdp);
  set_changed(changed);
}

}  // namespace

extern "C" {

void db_browse_network_test_fail_allocation(unsigned n) {
  g_fail_countdown = n;
}

db_browse_network *db_browse_network_new(const db_browse_config *config, db_browse_types types) {
  if (!alloc_ok()) {
    return nullptr;
  }
  auto *network = new (std::nothrow) db_browse_network;
  if (network == nullptr) {
    return nullptr;
  }
  network->config = config;
  network->types = types;
  network->devices = alloc_array<db_browse_device>(kInitialDevices);
  network->sdps = alloc_array<db_browse_sdp_descriptor>(kInitialSdps);
  if (network->devices == nullptr || network->sdps == nullptr) {
    delete[] network->devices;
    delete[] network->sdps;
    delete network;
    return nullptr;
  }
  network->max_devices = kInitialDevices;
  network->max_sdps = kInitialSdps;
  return network;
}

void db_browse_network_delete(db_browse_network *network) {
  if (network == nullptr) {
    return;
  }
  db_browse_network_clear(network, 0);
  delete[] network->devices;
  delete[] network->sdps;
  delete network;
}

void db_browse_network_set_context(db_browse_network *network, db_browse *context) {
  if (network != nullptr) {
    network->context = context;
  }
}

db_browse *db_browse_network_get_context(const db_browse_network *network) {
  return network != nullptr ? network->context : nullptr;
}

void db_browse_network_set_node_changed_callback(db_browse_network *network,
                                                 db_browse_node_changed_callback cb) {
  if (network != nullptr) {
    network->node_changed = cb;
  }
}

void db_browse_network_set_network_changed_callback(db_browse_network *network,
                                                    db_browse_network_changed_callback cb) {
  if (network != nullptr) {
    network->network_changed = cb;
  }
}

void db_browse_network_fire_network_changed(db_browse_network *network) {
  if (network != nullptr && network->network_changed != nullptr) {
    network->network_changed(network->context);
  }
}

void db_browse_network_clear_devices(db_browse_network *network, int report_removals) {
  if (network == nullptr) {
    return;
  }
  // Taken out one by one, so a callback never sees a freed device in the array.
  while (network->num_devices > 0) {
    db_browse_device *device = network->devices[0];
    erase_at(network->devices, network->num_devices, 0);
    if (report_removals) {
      device->reporting_type = device->advert_flags;
      report(network, DB_NODE_TYPE_DEVICE, device, DB_NODE_CHANGE_REMOVED);
    }
    free_device(device);
  }
}

void db_browse_network_clear_sdp_descriptors(db_browse_network *network, int report_removals) {
  if (network == nullptr) {
    return;
  }
  while (network->num_sdps > 0) {
    db_browse_sdp_descriptor *sdp = network->sdps[0];
    erase_at(network->sdps, network->num_sdps, 0);
    if (report_removals) {
      report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, sdp, DB_NODE_CHANGE_REMOVED);
    }
    free_sdp(sdp);
  }
}

void db_browse_network_clear(db_browse_network *network, int report_removals) {
  db_browse_network_clear_devices(network, report_removals);
  db_browse_network_clear_sdp_descriptors(network, report_removals);
}

uint32_t db_browse_network_get_num_devices(const db_browse_network *network) {
  return network != nullptr ? network->num_devices : 0;
}

db_browse_device *db_browse_network_device_at_index(const db_browse_network *network, unsigned index) {
  if (network == nullptr || index >= network->num_devices) {
    return nullptr;
  }
  return network->devices[index];
}

const char *db_browse_device_get_name(const db_browse_device *device) {
  return device != nullptr ? device->name : nullptr;
}

uint32_t db_browse_network_get_device_capacity(const db_browse_network *network) {
  return network != nullptr ? network->max_devices : 0;
}

uint32_t db_browse_network_get_num_sdp_descriptors(const db_browse_network *network) {
  return network != nullptr ? network->num_sdps : 0;
}

const db_browse_sdp_descriptor *db_browse_network_sdp_descriptor_at_index(const db_browse_network *network,
                                                                          unsigned index) {
  if (network == nullptr || index >= network->num_sdps) {
    return nullptr;
  }
  return network->sdps[index];
}

db_browse_device *db_browse_network_find_device(const db_browse_network *network, const char *name) {
  if (network == nullptr || name == nullptr) {
    return nullptr;
  }
  const int32_t at = exact_device_index(network, name);
  return at < 0 ? nullptr : network->devices[at];
}

aud_error_t db_browse_network_add_media_device_on_network(db_browse_network *network, uint32_t net,
                                                          const char *name, const char *fqdn,
                                                          const uint32_t *address, uint16_t port,
                                                          const daved_advert_txt_arcp *arcp, int *changed) {
  const daved_advert_txt_arcp none{};
  const daved_advert_txt_arcp &a = arcp != nullptr ? *arcp : none;
  return add_device_advert(network, net, name, fqdn, true, address, DB_BROWSE_TYPE_MEDIA_DEVICE, changed,
                           [&](db_browse_device *d) {
                             bool c = update(d->media.port, port);
                             c |= update(d->media.arcp_vers, a.arcp_vers);
                             c |= update(d->media.arcp_min, a.arcp_min);
                             c |= update(d->media.router_vers, a.router_vers);
                             c |= update_text(d->media.router_info, a.router_info);
                             c |= update(d->media.manufacturer, a.manufacturer);
                             c |= update(d->media.model, a.model);
                             return c;
                           });
}

aud_error_t db_browse_network_add_conmon_device_on_network(db_browse_network *network, uint32_t net,
                                                           const char *name, const char *fqdn,
                                                           const uint32_t *address, uint16_t port,
                                                           const daved_advert_txt_cmcp *cmcp, int *changed) {
  const daved_advert_txt_cmcp a = cmcp != nullptr ? cmcp_as_read(*cmcp) : daved_advert_txt_cmcp{};
  return add_device_advert(network, net, name, fqdn, true, address, DB_BROWSE_TYPE_CONMON_DEVICE, changed,
                           [&](db_browse_device *d) {
                             bool c = update(d->conmon.port, port);
                             c |= update(d->conmon.instance.device_id, a.device.device_id);
                             c |= update(d->conmon.instance.process_id, a.device.process_id);
                             c |= update(d->conmon.vendor, a.vendor);
                             c |= update(d->conmon.vba, a.vba);
                             c |= update(d->conmon.manufacturer, a.manufacturer);
                             c |= update(d->conmon.model, a.model);
                             c |= update(d->conmon.channels, a.channels);
                             return c;
                           });
}

aud_error_t db_browse_network_add_via_device_on_network(
    db_browse_network *network, uint32_t net, const char *name, const char *fqdn, const uint32_t *address,
    uint16_t port, const daved_instance_id *instance, const daved_advert_version *min_version,
    const daved_advert_version *current_version, int *changed) {
  const daved_instance_id no_id{};
  const daved_advert_version no_version{};
  return add_device_advert(
      network, net, name, fqdn, true, address, DB_BROWSE_TYPE_VIA_DEVICE, changed, [&](db_browse_device *d) {
        bool c = update(d->via.port, port);
        c |= update(d->via.instance.device_id, (instance ? *instance : no_id).device_id);
        c |= update(d->via.instance.process_id, (instance ? *instance : no_id).process_id);
        c |= update(d->via.min_version, min_version ? *min_version : no_version);
        c |= update(d->via.current_version, current_version ? *current_version : no_version);
        return c;
      });
}

aud_error_t db_browse_network_add_safe_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                              const char *name, const char *fqdn,
                                                              const daved_instance_id *instance, int *changed,
                                                              uint16_t value) {
  const daved_instance_id no_id{};
  return add_device_advert(
      network, net, name, fqdn, false, nullptr, DB_BROWSE_TYPE_SAFE_MODE, changed, [&](db_browse_device *d) {
        bool c = update(d->safe_mode.instance.device_id, (instance ? *instance : no_id).device_id);
        c |= update(d->safe_mode.instance.process_id, (instance ? *instance : no_id).process_id);
        c |= update(d->safe_mode.value, value);
        return c;
      });
}

aud_error_t db_browse_network_add_upgrade_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                 const char *name, const char *fqdn,
                                                                 const daved_instance_id *instance,
                                                                 int *changed, uint16_t value) {
  const daved_instance_id no_id{};
  return add_device_advert(
      network, net, name, fqdn, false, nullptr, DB_BROWSE_TYPE_UPGRADE_MODE, changed,
      [&](db_browse_device *d) {
        bool c = update(d->upgrade_mode.instance.device_id, (instance ? *instance : no_id).device_id);
        c |= update(d->upgrade_mode.instance.process_id, (instance ? *instance : no_id).process_id);
        c |= update(d->upgrade_mode.value, value);
        return c;
      });
}

aud_error_t db_browse_network_remove_media_device_on_network(db_browse_network *network, uint32_t net,
                                                             const char *name, int *changed) {
  return remove_device_type(network, net, name, DB_BROWSE_TYPE_MEDIA_DEVICE, changed);
}

aud_error_t db_browse_network_remove_conmon_device_on_network(db_browse_network *network, uint32_t net,
                                                              const char *name, int *changed) {
  return remove_device_type(network, net, name, DB_BROWSE_TYPE_CONMON_DEVICE, changed);
}

aud_error_t db_browse_network_remove_safe_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                 const char *name, int *changed) {
  return remove_device_type(network, net, name, DB_BROWSE_TYPE_SAFE_MODE, changed);
}

aud_error_t db_browse_network_remove_upgrade_mode_device_on_network(db_browse_network *network, uint32_t net,
                                                                    const char *name, int *changed) {
  return remove_device_type(network, net, name, DB_BROWSE_TYPE_UPGRADE_MODE, changed);
}

aud_error_t db_browse_network_remove_via_device_on_network(db_browse_network *network, uint32_t net,
                                                           const char *name, int *changed) {
  return remove_device_type(network, net, name, DB_BROWSE_TYPE_VIA_DEVICE, changed);
}

aud_error_t db_browse_network_remove_device_on_network(db_browse_network *network, uint32_t net,
                                                       const char *name, int *changed) {
  if (network == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const int32_t at = exact_device_index(network, name);
  if (at < 0) {
    return DB_BROWSE_ERR_NO_DEVICE;
  }
  db_browse_device *device = network->devices[at];
  const uint32_t slot = slot_of(network, net);
  bool cleared = false;
  for (uint32_t type : kDeviceTypeBits) {
    cleared |= clear_type(device, slot, type);
  }
  if (cleared) {
    set_changed(changed);
  }
  report_device_after_removal(network, device, device->advert_flags);
  return AUD_SUCCESS;
}

aud_error_t db_browse_network_add_media_channel_on_network(db_browse_network *network, uint32_t net,
                                                           const char *device_name, const char *channel_name,
                                                           uint16_t channel_id, const daved_formats *formats,
                                                           int *changed) {
  if (network == nullptr || device_name == nullptr || channel_name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!name_fits(device_name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_channel *channel = nullptr;
  bool created = false;
  aud_error_t err =
      device_and_channel(network, device_name, channel_id, formats, changed, &channel, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  const uint32_t slot = slot_of(network, net);
  if (channel->advert_flags_by_slot[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    return AUD_SUCCESS;
  }
  channel->advert_flags_by_slot[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
  channel->advert_flags = combine(channel->advert_flags_by_slot);
  copy_name_cut(channel->canonical_name, channel_name);
  set_changed(changed);
  report(network, DB_NODE_TYPE_CHANNEL, channel, created ? DB_NODE_CHANGE_ADDED : DB_NODE_CHANGE_MODIFIED);
  return AUD_SUCCESS;
}

aud_error_t db_browse_network_add_media_label_on_network(db_browse_network *network, uint32_t net,
                                                         const char *device_name, const char *label_name,
                                                         uint16_t channel_id, const daved_formats *formats,
                                                         int *changed) {
  if (network == nullptr || device_name == nullptr || label_name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Both names are checked before anything is made, so a refused label leaves no trace.
  if (!name_fits(device_name) || !name_fits(label_name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_channel *channel = nullptr;
  bool channel_created = false;
  aud_error_t err =
      device_and_channel(network, device_name, channel_id, formats, changed, &channel, &channel_created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (channel_created) {
    report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_ADDED);
    set_changed(changed);
  }
  uint32_t at = 0;
  while (at < channel->num_labels && std::strcmp(channel->labels[at]->name, label_name) < 0) {
    ++at;
  }
  db_browse_label *label = nullptr;
  bool created = false;
  if (at < channel->num_labels && std::strcmp(channel->labels[at]->name, label_name) == 0) {
    label = channel->labels[at];
  } else {
    if (make_room(channel->labels, channel->num_labels, channel->max_labels, kInitialLabels)) {
      label = alloc_ok() ? new (std::nothrow) db_browse_label{} : nullptr;
    }
    if (label == nullptr) {
      cascade_from_channel(network, channel, changed);
      return AUD_ERR_NOMEMORY;
    }
    label->channel = channel;
    copy_name_cut(label->name, label_name);
    insert_at(channel->labels, channel->num_labels, at, label);
    created = true;
  }
  const uint32_t slot = slot_of(network, net);
  if (label->advert_flags_by_slot[slot] & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    return AUD_SUCCESS;
  }
  label->advert_flags_by_slot[slot] |= DB_BROWSE_TYPE_MEDIA_CHANNEL;
  label->advert_flags = combine(label->advert_flags_by_slot);
  set_changed(changed);
  report(network, DB_NODE_TYPE_LABEL, label, created ? DB_NODE_CHANGE_ADDED : DB_NODE_CHANGE_MODIFIED);
  return AUD_SUCCESS;
}

aud_error_t db_browse_network_remove_media_channel_or_label_on_network(db_browse_network *network,
                                                                       uint32_t net, const char *device_name,
                                                                       const char *name, int *changed) {
  if (network == nullptr || device_name == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const int32_t at = exact_device_index(network, device_name);
  if (at < 0) {
    return DB_BROWSE_ERR_NO_DEVICE;
  }
  db_browse_device *device = network->devices[at];
  const uint32_t slot = slot_of(network, net);
  for (uint32_t c = 0; c < device->num_channels; ++c) {
    db_browse_channel *channel = device->channels[c];
    if (std::strcmp(channel->canonical_name, name) == 0) {
      channel->advert_flags_by_slot[slot] &= ~DB_BROWSE_TYPE_MEDIA_CHANNEL;
      channel->advert_flags = combine(channel->advert_flags_by_slot);
      set_changed(changed);
      if (channel->advert_flags != 0 || channel->num_labels != 0) {
        report(network, DB_NODE_TYPE_CHANNEL, channel, DB_NODE_CHANGE_MODIFIED);
      } else {
        cascade_from_channel(network, channel, changed);
      }
      return AUD_SUCCESS;
    }
    for (uint32_t l = 0; l < channel->num_labels; ++l) {
      db_browse_label *label = channel->labels[l];
      if (std::strcmp(label->name, name) != 0) {
        continue;
      }
      label->advert_flags_by_slot[slot] &= ~DB_BROWSE_TYPE_MEDIA_CHANNEL;
      label->advert_flags = combine(label->advert_flags_by_slot);
      set_changed(changed);
      if (label->advert_flags != 0) {
        return AUD_SUCCESS;
      }
      erase_at(channel->labels, channel->num_labels, l);
      report(network, DB_NODE_TYPE_LABEL, label, DB_NODE_CHANGE_REMOVED);
      free_label(label);
      cascade_from_channel(network, channel, changed);
      return AUD_SUCCESS;
    }
  }
  return DB_BROWSE_ERR_NO_CHANNEL_OR_LABEL;
}

aud_error_t db_browse_network_add_sdp_on_network(db_browse_network *network, uint32_t net, const char *name,
                                                 sdp_parsed_buffer *sdp, int *changed) {
  const sdp_descriptor *d = sdp_parsed_buffer__get(sdp);
  if (network == nullptr || name == nullptr || d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  int32_t replace = -1;
  for (uint32_t i = 0; i < network->num_sdps && replace < 0; ++i) {
    const db_browse_sdp_descriptor *held = network->sdps[i];
    if (sdp_same_origin(held, net, d) && std::strcmp(held->name, name) == 0) {
      // A newer description of the same name and origin (a Domain Manager's
      // update) takes the old one's place; anything else is already known.
      if (d->session_version <= sdp_parsed_buffer__get(held->sdp)->session_version) {
        return AUD_ERR_DONE;
      }
      replace = static_cast<int32_t>(i);
    }
  }
  for (uint32_t i = 0; i < network->num_sdps && replace < 0; ++i) {
    const db_browse_sdp_descriptor *held = network->sdps[i];
    const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
    if (sdp_same_origin(held, net, d) && h->session_id == d->session_id) {
      if (h->session_version > d->session_version) {
        return AUD_ERR_DONE;
      }
      replace = static_cast<int32_t>(i);
    }
  }
  if (replace < 0 && !make_room(network->sdps, network->num_sdps, network->max_sdps, kInitialSdps)) {
    return AUD_ERR_NOMEMORY;
  }
  const size_t name_size = std::strlen(name) + 1;
  auto *descriptor = alloc_ok() ? new (std::nothrow) db_browse_sdp_descriptor{} : nullptr;
  char *name_copy = descriptor != nullptr && alloc_ok() ? new (std::nothrow) char[name_size] : nullptr;
  if (name_copy == nullptr) {
    delete descriptor;
    return AUD_ERR_NOMEMORY;
  }
  std::memcpy(name_copy, name, name_size);
  descriptor->network = net;
  descriptor->name = name_copy;
  descriptor->name_size = static_cast<uint32_t>(name_size);
  descriptor->sdp = sdp;
  if (replace >= 0) {
    db_browse_sdp_descriptor *old = network->sdps[replace];
    network->sdps[replace] = descriptor;
    const bool differs = sdp_parsed_buffer__compare(old->sdp, sdp) != 0;
    free_sdp(old);
    if (differs) {
      report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, descriptor, DB_NODE_CHANGE_MODIFIED);
    }
  } else {
    network->sdps[network->num_sdps++] = descriptor;
    report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, descriptor, DB_NODE_CHANGE_ADDED);
  }
  set_changed(changed);
  return AUD_SUCCESS;
}

aud_error_t db_browse_network_remove_sdp_on_network(db_browse_network *network, uint32_t net,
                                                    const char *name, const db_browse_sdp_session_key *key,
                                                    int *changed) {
  if (network == nullptr || (name == nullptr && key == nullptr)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (name != nullptr && key != nullptr) {
    for (uint32_t i = 0; i < network->num_sdps; ++i) {
      const db_browse_sdp_descriptor *held = network->sdps[i];
      if (held->network == net && std::strcmp(held->name, name) == 0 &&
          sdp_parsed_buffer__get(held->sdp)->origin_address == key->origin_address) {
        remove_sdp_at(network, i, changed);
        return AUD_SUCCESS;
      }
    }
  }
  if (key != nullptr) {
    for (uint32_t i = 0; i < network->num_sdps; ++i) {
      const db_browse_sdp_descriptor *held = network->sdps[i];
      const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
      if (held->network == net && h->session_id == key->session_id &&
          h->origin_address == key->origin_address) {
        if (h->session_version > key->session_version) {
          return DB_BROWSE_ERR_NO_SDP;
        }
        remove_sdp_at(network, i, changed);
        return AUD_SUCCESS;
      }
    }
    return DB_BROWSE_ERR_NO_SDP;
  }
  for (uint32_t i = 0; i < network->num_sdps; ++i) {
    if (network->sdps[i]->network == net && std::strcmp(network->sdps[i]->name, name) == 0) {
      remove_sdp_at(network, i, changed);
      return AUD_SUCCESS;
    }
  }
  return DB_BROWSE_ERR_NO_SDP;
}

}  // extern "C"
