// The browse result tree's inside, shared by the files that build it:
// db_browse_network.cpp (the tree and its devices),
// db_browse_network_channels.cpp (channels and labels) and
// db_browse_network_sdp.cpp (session descriptions). Arrays of node pointers
// are kept by hand (count, capacity, doubled when full) because their growth
// is part of the interface; every allocation goes through alloc_ok() so that
// tests can make any one of them fail.
#pragma once

#include <cstring>
#include <new>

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

namespace db_tree {

inline constexpr uint32_t kInitialDevices = 8;
inline constexpr uint32_t kInitialSdps = 8;
inline constexpr uint32_t kInitialChannels = 2;
inline constexpr uint32_t kInitialLabels = 1;

// False when the allocation test hook says this allocation fails.
bool alloc_ok();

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

inline uint32_t combine(const uint32_t (&slots)[DB_BROWSE_NETWORK_SLOTS]) {
  return slots[0] | slots[1] | slots[2];
}

inline void set_changed(int *changed) {
  if (changed != nullptr) {
    *changed = 1;
  }
}

bool name_fits(const char *name);
void copy_name_cut(daved_name_t out, const char *name);
// The slot of a network index; 2 for any beyond the configured networks.
uint32_t slot_of(const db_browse_network *network, uint32_t net);
void report(db_browse_network *network, db_node_type type, void *node, db_node_change_t change);
void free_label(db_browse_label *label);
void free_channel(db_browse_channel *channel);
void free_sdp(db_browse_sdp_descriptor *sdp);
// Removals match the name exactly, case included; -1 when absent.
int32_t exact_device_index(const db_browse_network *network, const char *name);
// The device of that name, created when absent (*created).
aud_error_t get_device(db_browse_network *network, const char *name, db_browse_device **out, bool *created);
void drop_device_if_empty(db_browse_network *network, db_browse_device *device, int *changed);

}  // namespace db_tree
