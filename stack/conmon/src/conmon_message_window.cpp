/*
 * Tells the first arrival of a message from copies that come over other networks. Entries form a
 * ring that conmon_message_window_add searches in full: a live match gains the new network's bit
 * and address, otherwise the next slot is overwritten. The window has no locking, so its callers
 * must serialise access.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "conmon_message.h"

struct conmon_message_window {
  uint16_t count;
  uint16_t lifetime_s;
  // The slot to overwrite next, always below count; once the ring is full it is the oldest.
  uint16_t next;
  std::unique_ptr<conmon_message_window_entry[]> entries;
};

namespace {

bool same_instance(const daved_instance_id &a, const daved_instance_id &b) {
  return a.process_id == b.process_id &&
         std::memcmp(a.device_id.data, b.device_id.data, DAVED_ID64_SIZE) == 0;
}

// An entry stays live while the arrival is before its time plus the
// lifetime; whole seconds are compared by the sign of their 32-bit
// difference, so the test survives a wrap of the clock's low bits.
bool is_live(const conmon_message_window_entry &entry, uint16_t lifetime_s, const aud_utime_t &now) {
  // With an entry at 100.5 s and a lifetime of 10, expiry_s is 110: second 109 is live, and in
  // second 110 the microseconds decide, up to 110.5.
  const uint32_t expiry_s = static_cast<uint32_t>(entry.time.secs) + lifetime_s;
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(now.secs) - expiry_s);
  if (diff != 0) {
    return diff < 0;
  }
  return now.usecs < entry.time.usecs;
}

void store_from(conmon_message_window_entry &entry, uint16_t network_id, const aud_sockaddr *from) {
  if (from) {
    entry.from[network_id] = *from;
  } else {
    // The slot may still hold an address from an earlier message.
    std::memset(&entry.from[network_id], 0, sizeof entry.from[network_id]);
  }
}

}  // namespace

extern "C" {

conmon_message_window *conmon_message_window_new(uint16_t count, uint16_t lifetime_seconds) {
  // A zero count would later make the ring step divide by zero.
  if (count == 0) {
    return nullptr;
  }
  auto window = std::unique_ptr<conmon_message_window>(new (std::nothrow) conmon_message_window{});
  if (!window) {
    return nullptr;
  }
  // The trailing parentheses zero the entries; a zero network_mask marks a slot as empty.
  window->entries.reset(new (std::nothrow) conmon_message_window_entry[count]());
  if (!window->entries) {
    return nullptr;
  }
  window->count = count;
  window->lifetime_s = lifetime_seconds;
  return window.release();
}

void conmon_message_window_delete(conmon_message_window *window) {
  delete window;
}

int conmon_message_window_add(conmon_message_window *window, const daved_instance_id *instance,
                              uint16_t seqnum, uint16_t network_id, const aud_sockaddr *from,
                              const aud_utime_t *now) {
  // Also returns 0, as for a copy, but records nothing.
  if (network_id >= CONMON_MAX_NETWORKS) {
    return 0;
  }
  for (uint16_t i = 0; i < window->count; ++i) {
    conmon_message_window_entry &entry = window->entries[i];
    // Without the mask test, an empty slot would match sequence number 0.
    if (entry.seqnum != seqnum || entry.network_mask == 0) {
      continue;
    }
    // A null instance matches any sender.
    if (instance && !same_instance(*instance, entry.instance)) {
      continue;
    }
    if (!is_live(entry, window->lifetime_s, *now)) {
      continue;
    }
    // The time is not renewed, so the lifetime runs from the first arrival.
    entry.network_mask = static_cast<uint16_t>(entry.network_mask | (1u << network_id));
    store_from(entry, network_id, from);
    return 0;
  }
  conmon_message_window_entry &entry = window->entries[window->next];
  entry.seqnum = seqnum;
  // Drops the old bits. Addresses of other networks stay behind, so a from slot counts only if its
  // bit is set.
  entry.network_mask = static_cast<uint16_t>(1u << network_id);
  store_from(entry, network_id, from);
  entry.time = *now;
  if (instance) {
    entry.instance = *instance;
  } else {
    entry.instance = daved_instance_id{};
  }
  window->next = static_cast<uint16_t>((window->next + 1) % window->count);
  return 1;
}

uint16_t conmon_message_window_size(const conmon_message_window *window) {
  return window ? window->count : 0;
}

const conmon_message_window_entry *conmon_message_window_entry_at(const conmon_message_window *window,
                                                                  uint16_t i) {
  if (!window || i >= window->count) {
    return nullptr;
  }
  return &window->entries[i];
}

}  // extern "C"
