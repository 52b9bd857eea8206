// The display group table of a routing device: one entry per display group
// id, each the model's group record and a stale flag.
#include "arcp_media.h"
#include "dr_device_internal.h"

#include <cstdlib>

// Builds the table once, while the device is in the QUERYING state. Each check comes before the
// allocation, so a failed call leaves the device as it was. A second call gets AUD_ERR_ALREADY
// until dr_display_groups_delete has nulled the pointer.
aud_error_t dr_display_groups_new(dr_device *device) {
  if (device == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (device->display_groups != nullptr) {
    return AUD_ERR_ALREADY;
  }
  const uint16_t count = device->model != nullptr ? drm_device_max_display_group_id(device->model) : 0;
  if (count == 0) {
    return AUD_ERR_INVALIDDATA;
  }
  const aud_error_t state = dr_device_check_state_equals(device, DR_DEVICE_INTERNAL_STATE_QUERYING);
  if (state != AUD_SUCCESS) {
    return state;
  }
  auto *entries = static_cast<dr_display_group_entry *>(std::calloc(count, sizeof(dr_display_group_entry)));
  if (entries == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  // Each entry starts stale and stays so until an answer passes through dr_display_group_update.
  for (uint16_t i = 0; i < count; i++) {
    entries[i].group = drm_display_group_at_index(device->model, i);
    entries[i].stale = 1;
  }
  device->display_groups = entries;
  device->display_group_count = count;
  return AUD_SUCCESS;
}

void dr_display_groups_delete(dr_device *device) {
  if (device == nullptr) {
    return;
  }
  std::free(device->display_groups);
  device->display_groups = nullptr;
  device->display_group_count = 0;
}

// The name is read before anything is written, so an unreadable element leaves the entry and its
// stale flag alone. changed is only ever set to 1, never cleared: the caller must zero it first
// and can then collect changes over several entries.
aud_error_t dr_display_group_update(dr_display_group_entry *entry, const uint8_t *element,
                                    const dgcp_header *message, uint32_t *changed) {
  if (entry == nullptr || entry->group == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const char *name = nullptr;
  if (arcp_display_group_name(message, element, &name) != AUD_SUCCESS) {
    return AUD_ERR_INVALIDDATA;
  }
  entry->stale = 0;
  bool any = daved_name_update(entry->group->name, name) != 0;
  const uint16_t id = arcp_display_group_id(element);
  if (entry->group->id != id) {
    entry->group->id = id;
    any = true;
  }
  if (any && changed != nullptr) {
    *changed = 1;
  }
  return AUD_SUCCESS;
}

// Ids start at 1: with four groups, id 4 reads slot 3, while 0 and 5 return 0 just as a fresh
// group does. Without a table the count is 0, so the null array is not read.
int dr_display_group_is_stale(const dr_device *device, uint16_t id) {
  if (device == nullptr || id == 0 || id > device->display_group_count) {
    return 0;
  }
  return device->display_groups[id - 1].stale != 0;
}

int dr_display_groups_mark_stale_inner(dr_device *device) {
  int any = 0;
  for (uint16_t i = 0; device != nullptr && i < device->display_group_count; i++) {
    // The flag is tested before it is overwritten, so the result tells whether a group was fresh;
    // a repeated call returns 0.
    any = any || device->display_groups[i].stale == 0;
    device->display_groups[i].stale = 1;
  }
  return any;
}
