// The browse result tree and its devices.
#include <strings.h>

#include "aud_string.h"
#include "db_browse_network_internal.h"

namespace db_tree {

namespace {

// Shared by all networks in the process; zero means no simulated failure is pending.
unsigned g_fail_countdown = 0;

// Frees the device with its channels and their labels, but leaves the network's array alone.
// Callers take the pointer out of the array first, or call this before it was inserted.
void free_device(db_browse_device *device) {
  for (uint32_t i = 0; i < device->num_channels; ++i) {
    free_channel(device->channels[i]);
  }
  delete[] device->channels;
  vector_char__clear(&device->fqdn);
  delete device;
}

// Where a name is or would go in the case-insensitive order; *found when present.
uint32_t device_position(const db_browse_network *network, const char *name, bool *found) {
  // The array is kept sorted by name, so the first entry that compares greater marks the insertion
  // point. With "Alpha" and "Delta" stored, "beta" passes Alpha, stops at Delta and yields index 1
  // with *found false; "DELTA" also yields 1, but with *found true.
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
  // Every stored name sorts before this one, or the array is empty, so a new entry goes at the
  // end.
  return network->num_devices;
}

// Unlinks the device, optionally reports it, then frees it, in that order: the callback can still
// read the device but no longer finds it in the array. The pointer is dead once this returns. Pass
// reported as false to undo an insertion that no listener has heard of.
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

}  // namespace

// Gate asked before an allocation. With a countdown of 3 the first two calls pass (3 to 2, 2 to
// 1), the third reaches 0 and fails, and later calls pass again because 0 means off. One setting
// therefore gives exactly one failure.
bool alloc_ok() {
  if (g_fail_countdown == 0) {
    return true;
  }
  return --g_fail_countdown != 0;
}

// The strict comparison leaves room for the terminator: the longest accepted name has
// DAVED_NAME_SIZE - 1 characters.
bool name_fits(const char *name) {
  return std::strlen(name) < DAVED_NAME_SIZE;
}

// Cuts a name that is too long instead of refusing it. Where the full name matters, name_fits has
// to be asked first, as get_device does.
void copy_name_cut(daved_name_t out, const char *name) {
  aud_strlcpy(out, name, DAVED_NAME_SIZE);
}

// Maps a network number to the index of its advert flags. A number outside the configured range,
// or beyond DB_BROWSE_MAX_NETWORKS, falls into shared slot 2. With num_networks at 1, or with no
// config, network 0 maps to 0 and network 1 maps to 2. The config is read on each call, so
// changing num_networks later can move a network's adverts to another slot.
uint32_t slot_of(const db_browse_network *network, uint32_t net) {
  const uint32_t count = network->config != nullptr ? network->config->num_networks : 1;
  return net < count && net < DB_BROWSE_MAX_NETWORKS ? net : 2;
}

// Does nothing without a callback. The node record lives on this stack frame, so a listener may
// use the record's address only during the call and must copy what it wants to keep.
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

// Frees the labels before the array that points to them. The owning device's channel array and
// count are not updated here; that is up to the caller.
void free_channel(db_browse_channel *channel) {
  for (uint32_t i = 0; i < channel->num_labels; ++i) {
    free_label(channel->labels[i]);
  }
  delete[] channel->labels;
  delete channel;
}

// The descriptor owns its parsed buffer and its name, so both go before the struct itself. The
// network's array must already have let go of the pointer.
void free_sdp(db_browse_sdp_descriptor *sdp) {
  sdp_parsed_buffer__delete(sdp->sdp);
  delete[] sdp->name;
  delete sdp;
}

// Removals match the name exactly, case included.
int32_t exact_device_index(const db_browse_network *network, const char *name) {
  // Names that differ only in case share one position, so at most one of them can be stored. If
  // "Amp" is stored, a lookup for "amp" finds its position, fails the exact comparison and gives
  // -1, although get_device would return the "Amp" device for the same text.
  bool found = false;
  const uint32_t at = device_position(network, name, &found);
  if (found && std::strcmp(network->devices[at]->name, name) == 0) {
    return static_cast<int32_t>(at);
  }
  return -1;
}

// Finds the device for a name, ignoring case, or creates it at its sorted position. An existing
// device keeps the spelling it was first stored with. *created tells the caller whether it has to
// undo the insertion if a later step fails. On an error *out is left untouched.
aud_error_t get_device(db_browse_network *network, const char *name, db_browse_device **out, bool *created) {
  bool found = false;
  const uint32_t at = device_position(network, name, &found);
  *created = false;
  if (found) {
    *out = network->devices[at];
    return AUD_SUCCESS;
  }
  // Growing the array first means the final insertion has nothing left to fail. The index found
  // above still holds, since no entry is added or removed in between.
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
  // The channel array exists only when the network browses media channels; otherwise channels
  // stays null.
  if (network->types & DB_BROWSE_TYPE_MEDIA_CHANNEL) {
    device->channels = alloc_array<db_browse_channel>(kInitialChannels);
    if (device->channels == nullptr) {
      // The device is not in the array yet, so freeing it is all the cleanup needed.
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

// A device stays while it has an advert in some slot or at least one channel. When both are gone
// it is reported as removed and freed, so callers must not use the pointer afterwards without
// knowing that it survived.
void drop_device_if_empty(db_browse_network *network, db_browse_device *device, int *changed) {
  if (device->advert_flags == 0 && device->num_channels == 0) {
    drop_device(network, device, true);
    set_changed(changed);
  }
}

}  // namespace db_tree

using namespace db_tree;

namespace {

// Removing a whole device walks this table. A new device type has to be added here and to
// zero_type_fields, or its bit and its fields would survive the removal.
constexpr uint32_t kDeviceTypeBits[] = {DB_BROWSE_TYPE_MEDIA_DEVICE, DB_BROWSE_TYPE_CONMON_DEVICE,
                                        DB_BROWSE_TYPE_SAFE_MODE, DB_BROWSE_TYPE_UPGRADE_MODE,
                                        DB_BROWSE_TYPE_VIA_DEVICE};

// Gives an unset name as empty text, so callers can compare with strcmp without looking at the
// size. The stored size counts the terminator, so text that has been set has a nonzero size.
const char *fqdn_text(const db_browse_device *device) {
  return device->fqdn.size != 0 ? device->fqdn.data : "";
}

// db_browse_device_set_fqdn. The room for the text was reserved beforehand.
bool set_fqdn(db_browse_device *device, const char *fqdn) {
  // No name clears both the full name and the host name, and counts as a change only if one of
  // them was set.
  if (fqdn == nullptr || fqdn[0] == '\0') {
    const bool had = device->fqdn.size != 0 || device->host_name[0] != '\0';
    vector_char__clear(&device->fqdn);
    device->host_name[0] = '\0';
    return had;
  }
  bool changed = false;
  daved_name_t host;
  // The host name is the part before the first dot, cut to fit its field. For "amp-1.local"
  // strcspn gives 5 and the host becomes "amp-1". Without a dot the whole text is used.
  const size_t label = std::strcspn(fqdn, ".");
  const size_t n = label < DAVED_NAME_SIZE - 1 ? label : DAVED_NAME_SIZE - 1;
  std::memcpy(host, fqdn, n);
  host[n] = '\0';
  if (std::strcmp(host, device->host_name) != 0) {
    std::memcpy(device->host_name, host, sizeof host);
    changed = true;
  }
  // Compared apart from the host name, because the domain can change while the host stays the
  // same: "amp.a" to "amp.b" replaces only the full name.
  if (std::strcmp(fqdn_text(device), fqdn) != 0) {
    vector_char__assign(&device->fqdn, fqdn, std::strlen(fqdn) + 1);
    changed = true;
  }
  return changed;
}

// Makes room for the text that set_fqdn will store, so running out of memory shows up before any
// device field is changed. Clearing the name or storing the same text again needs no room and
// cannot fail here.
bool reserve_fqdn(db_browse_device *device, const char *fqdn) {
  if (fqdn == nullptr || fqdn[0] == '\0' || std::strcmp(fqdn_text(device), fqdn) == 0) {
    return true;
  }
  return alloc_ok() && vector_char__reserve(&device->fqdn, std::strlen(fqdn) + 1);
}

// Copies value into field and says whether the bytes differed. It works on raw memory, so T must
// be a plain copyable type, and any padding takes part in the comparison. Callers pass device_id
// and process_id separately rather than as one struct. Arrays such as vba are compared and copied
// whole.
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
  // The argument is a copy, so the caller's record keeps its values. Zeroing here matters for
  // change detection too: an unread field compares equal to an absent one, so leftover bytes
  // cannot turn a repeated advert into a modification.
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
  // The value is cut before the comparison. Otherwise text longer than the field would differ from
  // its stored, shortened form every time and report a change on each repeat. Null is filed as
  // empty text.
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
  // Checked before get_device, which would otherwise grow the array for a name it then refuses.
  if (!name_fits(name)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  db_browse_device *device = nullptr;
  bool created = false;
  aud_error_t err = get_device(network, name, &device, &created);
  if (err != AUD_SUCCESS) {
    return err;
  }
  // The last step that can fail, and it comes before any flag or field is touched. An existing
  // device is left as it was; one created by this call is taken out again without a report,
  // because nobody was told it was added.
  if (!reserve_fqdn(device, fqdn)) {
    if (created) {
      drop_device(network, device, false);
    }
    return AUD_ERR_NOMEMORY;
  }
  bool changed = false;
  const uint32_t slot = slot_of(network, net);
  // A type new to this slot counts as a change even if another slot already has it and no field
  // differs.
  if (!(device->advert_flags_by_slot[slot] & type)) {
    device->advert_flags_by_slot[slot] |= type;
    device->advert_flags = combine(device->advert_flags_by_slot);
    changed = true;
  }
  changed |= set_fqdn(device, fqdn);
  // Types that carry no address leave the one learned from other adverts alone. For types that do
  // carry one, a null pointer means zero and overwrites the stored address.
  if (has_address) {
    const uint32_t wanted = address != nullptr ? *address : 0;
    if (device->address != wanted) {
      device->address = wanted;
      changed = true;
    }
  }
  // The |= always runs the right-hand side, unlike ||, so the fields are copied even when a change
  // has already been seen. The fill functions rely on the same thing between their own fields.
  changed |= fill(device);
  // Tells the listener which advert type caused the report; it is valid only during the callback
  // and reset right after. That reset writes to the device, so the callback must not remove it.
  device->reporting_type = type;
  if (changed) {
    set_changed(changed_out);
  }
  // Repeated adverts are reported too, as unchanged. For a new device, added wins over modified.
  // The caller's changed flag is touched only on a real change, so its earlier value stands
  // otherwise.
  report(network, DB_NODE_TYPE_DEVICE, device,
         created ? DB_NODE_CHANGE_ADDED : (changed ? DB_NODE_CHANGE_MODIFIED : DB_NODE_CHANGE_UNCHANGED));
  device->reporting_type = 0;
  return AUD_SUCCESS;
}

// Puts one type's fields back to their initial zeros, so a later advert of that type is compared
// with a blank record and not with old data.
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
  // Another slot may still advertise the type, and the fields are shared by all slots. If media is
  // set in slots 0 and 1, clearing slot 0 keeps the media fields; clearing slot 1 as well zeroes
  // them.
  if (!(device->advert_flags & type)) {
    zero_type_fields(device, type);
  }
  // Without adverts nothing vouches for the host name any more. The device itself may live on
  // because of its channels.
  if (device->advert_flags == 0) {
    vector_char__clear(&device->fqdn);
    device->host_name[0] = '\0';
  }
  return true;
}

// Finishes a removal after clear_type has updated the flags. A device with adverts or channels
// left is reported as modified. Otherwise it is unlinked, reported as removed and freed, so
// callers must not touch it afterwards. The type is passed in because its bit may already be gone
// from the device.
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

// Withdraws one advert type on one network. The name must match in case too, otherwise the result
// is DB_BROWSE_ERR_NO_DEVICE.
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
  // Removing a type that this slot does not have succeeds quietly: no report, and the changed flag
  // is left alone.
  if (!clear_type(device, slot_of(network, net), type)) {
    return AUD_SUCCESS;
  }
  set_changed(changed);
  report_device_after_removal(network, device, type);
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

// Arms the countdown in alloc_ok: 1 makes the next check fail, 0 turns the simulation off.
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
  // Only the pointer is kept, and slot_of reads through it later, so the config must outlive the
  // network. The network does not free it.
  network->config = config;
  network->types = types;
  network->devices = alloc_array<db_browse_device>(kInitialDevices);
  network->sdps = alloc_array<db_browse_sdp_descriptor>(kInitialSdps);
  // Both arrays are checked together, since delete[] on a null pointer does nothing and one
  // cleanup path covers either failure.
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
  // Clears without reports, so deleting a network runs no callbacks. The arrays must be emptied
  // before they are freed, since they hold the only way to the devices and descriptors.
  db_browse_network_clear(network, 0);
  delete[] network->devices;
  delete[] network->sdps;
  delete network;
}

// The context is handed to both callbacks as it is. The network does not own it and does not free
// it.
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
    // Taking the first entry each time reports the devices in name order.
    db_browse_device *device = network->devices[0];
    erase_at(network->devices, network->num_devices, 0);
    if (report_removals) {
      // The device goes as a whole, so the report names all the types it still had.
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
    // Unlinked before the report and freed after it, as with devices: the listener can read the
    // descriptor but no longer finds it in the list.
    erase_at(network->sdps, network->num_sdps, 0);
    if (report_removals) {
      report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, sdp, DB_NODE_CHANGE_REMOVED);
    }
    free_sdp(sdp);
  }
}

void db_browse_network_clear(db_browse_network *network, int report_removals) {
  // Neither call needs a null check here, because both make their own. Device removals are
  // reported before descriptor removals.
  db_browse_network_clear_devices(network, report_removals);
  db_browse_network_clear_sdp_descriptors(network, report_removals);
}

uint32_t db_browse_network_get_num_devices(const db_browse_network *network) {
  return network != nullptr ? network->num_devices : 0;
}

// Indexes follow the name order and shift whenever a device is added or removed before them, so
// don't keep one across such calls. The network still owns the returned device.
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

// Matches case exactly, unlike the add functions: null can mean that the device is stored under
// another spelling.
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
  // A missing record is filed as zeros and empty text, so it overwrites details from an earlier
  // advert instead of keeping them.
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
  // Cleaned up before the comparison, so fields without their present bit are filed as zero. A
  // null record acts like one with nothing present.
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
  // Each optional part falls back to zeros by itself, so a call with an instance but no versions
  // still stores the instance and clears both versions.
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

// Withdraws all device types on one network in a single step, with one report at the end instead
// of one per type. Adverts in other slots and the channels stay and keep the device alive.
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
    // With media and conmon in slot 0 and media in slot 1, removing network 0 clears both bits of
    // slot 0 but zeroes only the conmon fields. The device survives through slot 1.
    cleared |= clear_type(device, slot, type);
  }
  if (cleared) {
    set_changed(changed);
  }
  // The flags are read after the loop, so a surviving device is reported with the types it still
  // has.
  report_device_after_removal(network, device, device->advert_flags);
  return AUD_SUCCESS;
}

}  // extern "C"
