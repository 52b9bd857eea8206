/*
 * Keeps a fixed-size table of subscription records, reached by index or by a key of channel type,
 * device name and port. A record whose flags are 0 is free; adding fills the first free one and
 * removing zeroes it in place, so records never move and pointers to them hold until the list is
 * deleted. Lookups scan from index 0 and return the first match. The setters that return int give
 * 1 when they changed the record and 0 when they did not. Nothing here locks, so callers must
 * serialise their use of a list.
 */
#include "conmon_client_subscriptions.h"

#include <cstring>
#include <memory>
#include <new>

// Owns its records. The array pointer stays null when capacity is 0, and loops bounded by capacity
// then never touch it.
struct conmon_client_subscriptions {
  uint16_t capacity;
  std::unique_ptr<conmon_client_subscription[]> records;
};

namespace {

// At least one of these bits must be set before a lookup considers a record at all.
constexpr uint32_t kKeyFlags = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_DEVICE_NAME |
                               CONMON_SUBSCRIPTION_FLAG_PORT;

bool same_instance(const daved_instance_id &a, const daved_instance_id &b) {
  return a.process_id == b.process_id &&
         std::memcmp(a.device_id.data, b.device_id.data, DAVED_ID64_SIZE) == 0;
}

// A field valid under `flag`: null clears both, an equal value changes nothing.
template <typename T, typename Same>
int set_optional(conmon_client_subscription *record, uint32_t flag, T &field, const T *value, Same same) {
  // The flag, not the field's content, tells whether a value is held, so a first value that equals
  // the zeroed field still counts as a change.
  const bool present = (record->flags & flag) != 0;
  if (!value) {
    if (!present) {
      return 0;
    }
    // The field is zeroed along with the flag so that code reading it directly does not see the
    // old value.
    record->flags &= ~flag;
    field = T{};
    return 1;
  }
  if (present && same(field, *value)) {
    return 0;
  }
  field = *value;
  record->flags |= flag;
  return 1;
}

// A null key name is compared as an empty one, which is also what
// conmon_client_subscription_initialise_rx leaves in the record for it. The flags test keeps
// zeroed records from matching a key whose fields are all zero or empty.
bool matches(const conmon_client_subscription &record, const conmon_client_subscription_key &key,
             bool with_port) {
  return (record.flags & kKeyFlags) != 0 && record.channel_type == key.channel_type &&
         daved_name_equals(record.device_name, key.device_name ? key.device_name : "") &&
         (!with_port || record.port == key.port);
}

// Without the port, the lowest index wins: with records for ports 5 and 7 in that order, a key
// naming port 7 gets the record for port 5.
conmon_client_subscription *find(conmon_client_subscriptions *list, const conmon_client_subscription_key *key,
                                 bool with_port) {
  if (!list || !key) {
    return nullptr;
  }
  for (uint16_t i = 0; i < list->capacity; ++i) {
    if (matches(list->records[i], *key, with_port)) {
      return &list->records[i];
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

void conmon_client_subscription_clear(conmon_client_subscription *record) {
  std::memset(record, 0, sizeof *record);
}

// Discards whatever the record held, including addresses, instance id and connection sets. Neither
// record nor key may be null.
void conmon_client_subscription_initialise_rx(conmon_client_subscription *record,
                                              const conmon_client_subscription_key *key, uint16_t status) {
  conmon_client_subscription_clear(record);
  record->flags = CONMON_SUBSCRIPTION_FLAGS_RX;
  record->channel_type = key->channel_type;
  if (key->device_name) {
    // The record was just zeroed and the last byte is never written, so the name stays terminated;
    // a longer name is cut.
    std::strncpy(record->device_name, key->device_name, DAVED_NAME_SIZE - 1);
  }
  record->port = key->port;
  record->status = status;
}

uint32_t conmon_client_subscription_get_flags(const conmon_client_subscription *record) {
  return record->flags;
}

uint16_t conmon_client_subscription_get_channel_type(const conmon_client_subscription *record) {
  return record->channel_type;
}

const char *conmon_client_subscription_get_device_name(const conmon_client_subscription *record) {
  return record->device_name;
}

uint16_t conmon_client_subscription_get_port(const conmon_client_subscription *record) {
  return record->port;
}

uint16_t conmon_client_subscription_get_status(const conmon_client_subscription *record) {
  return record->status;
}

uint16_t conmon_client_subscription_get_connections_available(const conmon_client_subscription *record) {
  return record->connections_available;
}

uint16_t conmon_client_subscription_get_connections_active(const conmon_client_subscription *record) {
  return record->connections_active;
}

// The pointer leads into the record itself, so it sees later changes and must not outlive the
// list.
const daved_instance_id *conmon_client_subscription_get_instance_id(
    const conmon_client_subscription *record) {
  return (record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID) ? &record->instance_id : nullptr;
}

const conmon_endpoint_addresses *conmon_client_subscription_get_addresses(
    const conmon_client_subscription *record) {
  return (record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) ? &record->addresses : nullptr;
}

int conmon_client_subscription_set_instance_id(conmon_client_subscription *record,
                                               const daved_instance_id *id) {
  return set_optional(record, CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID, record->instance_id, id, same_instance);
}

int conmon_client_subscription_set_addresses(conmon_client_subscription *record,
                                             const conmon_endpoint_addresses *addresses) {
  // conmon_endpoint_addresses_compare gives 0 for equal, hence the lambda. The derived sockaddrs
  // are not touched here.
  return set_optional(record, CONMON_SUBSCRIPTION_FLAG_ADDRESSES, record->addresses, addresses,
                      [](const conmon_endpoint_addresses &a, const conmon_endpoint_addresses &b) {
                        return conmon_endpoint_addresses_compare(&a, &b) == 0;
                      });
}

int conmon_client_subscription_set_status(conmon_client_subscription *record, uint16_t status) {
  // Without the flag test, setting status 0 on a zeroed record would be taken for no change and
  // the status would never be marked valid.
  if ((record->flags & CONMON_SUBSCRIPTION_FLAG_STATUS) && record->status == status) {
    return 0;
  }
  record->status = status;
  record->flags |= CONMON_SUBSCRIPTION_FLAG_STATUS;
  return 1;
}

int conmon_client_subscription_set_connections_available(conmon_client_subscription *record, uint16_t set) {
  if (record->connections_available == set) {
    return 0;
  }
  record->connections_available = set;
  // A connection that is no longer available cannot stay active. With active 0b0110 and a new set
  // of 0b0011, active becomes 0b0010.
  record->connections_active = static_cast<uint16_t>(record->connections_active & set);
  return 1;
}

int conmon_client_subscription_set_connections_active(conmon_client_subscription *record, uint16_t set) {
  if (record->connections_active == set) {
    return 0;
  }
  record->connections_active = set;
  return 1;
}

// Rebuilds the socket addresses from the stored endpoints. Run it after
// conmon_client_subscription_set_addresses, which leaves them stale.
void conmon_client_subscription_update_sockaddrs(conmon_client_subscription *record) {
  if (!(record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES)) {
    return;
  }
  const uint16_t count = conmon_endpoint_addresses_count(&record->addresses);
  for (uint16_t i = 0; i < count; ++i) {
    // Entries with a clear bit keep their old sockaddr: with count 3 and mask 0b101, entries 0 and
    // 2 are rewritten and entry 1 is left.
    if (record->addresses.valid_mask & (1u << i)) {
      aud_sockaddr_init_inet(&record->sockaddrs[i], record->addresses.endpoints[i].addr,
                             record->addresses.endpoints[i].port);
    }
  }
}

conmon_client_subscriptions *conmon_client_subscriptions_new(uint16_t capacity) {
  // Held by a unique_ptr so that the early return below frees the list when the records cannot be
  // allocated.
  auto list = std::unique_ptr<conmon_client_subscriptions>(new (std::nothrow) conmon_client_subscriptions{});
  if (!list) {
    return nullptr;
  }
  if (capacity > 0) {
    // The trailing parentheses zero the records, which makes each of them free from the start.
    list->records.reset(new (std::nothrow) conmon_client_subscription[capacity]());
    if (!list->records) {
      return nullptr;
    }
  }
  list->capacity = capacity;
  return list.release();
}

// Frees the records too, so pointers obtained from lookups or by index dangle afterwards. A null
// list is accepted.
void conmon_client_subscriptions_delete(conmon_client_subscriptions *list) {
  delete list;
}

uint16_t conmon_client_subscriptions_size(const conmon_client_subscriptions *list) {
  return list ? list->capacity : 0;
}

// Free records are returned as well; check the flags to tell them from used ones.
conmon_client_subscription *conmon_client_subscriptions_subscription_at_index(
    conmon_client_subscriptions *list, uint16_t i) {
  if (!list || i >= list->capacity) {
    return nullptr;
  }
  return &list->records[i];
}

void conmon_client_subscriptions_clear(conmon_client_subscriptions *list) {
  // With capacity 0 there is no array to pass to memset.
  if (list && list->capacity) {
    std::memset(list->records.get(), 0, sizeof(conmon_client_subscription) * list->capacity);
  }
}

conmon_client_subscription *conmon_client_subscriptions_get_rx_subscription(
    conmon_client_subscriptions *list, const conmon_client_subscription_key *key) {
  return find(list, key, true);
}

conmon_client_subscription *conmon_client_subscriptions_get_rx_subscription_ignore_port(
    conmon_client_subscriptions *list, const conmon_client_subscription_key *key) {
  return find(list, key, false);
}

// Does not look for an existing record with the same key: adding a key twice uses two records, and
// lookups find the lower one. A full list, or one of capacity 0, gives AUD_ERR_NOBUFS and leaves
// out unwritten.
aud_error_t conmon_client_subscriptions_add_rx_subscription(conmon_client_subscriptions *list,
                                                            const conmon_client_subscription_key *key,
                                                            uint16_t status,
                                                            conmon_client_subscription **out) {
  if (!list || !key) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  for (uint16_t i = 0; i < list->capacity; ++i) {
    conmon_client_subscription &record = list->records[i];
    if (record.flags == 0) {
      conmon_client_subscription_initialise_rx(&record, key, status);
      if (out) {
        *out = &record;
      }
      return AUD_SUCCESS;
    }
  }
  return AUD_ERR_NOBUFS;
}

// The list argument is unused because a record is freed by zeroing it where it lies; the others
// keep their index.
void conmon_client_subscriptions_remove_subscription(conmon_client_subscriptions *,
                                                     conmon_client_subscription *record) {
  if (record) {
    conmon_client_subscription_clear(record);
  }
}

}  // extern "C"
