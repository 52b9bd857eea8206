/*
 * Finds and holds the network addresses of a device. A slot is filled by hand or in two DNS-SD
 * steps: a resolve yields host name, port and TXT record, then a query for that host yields the
 * IPv4 address; an answer on loopback needs no query. The callbacks leave their results in the
 * slot and its set, and dr_device_address_process_socket, run when the slot's socket fires, reads
 * them, stops the finished operation and starts the next. A slot runs one operation at a time, and
 * its flags tell which.
 */
#include "dr_addresses.h"

#include "aud_interface.h"
#include "aud_log.h"
#include "daved_dns_sd.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "dt_dnssd.h"

#include <net/if.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kHostTargetSize = 1009;  // 1008 characters and the terminator
// DNS record type A (an IPv4 host address), asked for in class IN.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// Shared by all sets in the process; while null, poll_now calls the system's poll().
dr_device_addresses_poll_fn g_poll = nullptr;

}  // namespace

// One address and the DNS-SD operation that looks for it. A pointer to the slot is the context of
// its callbacks and of its socket watch, so it must stay at the same place while an operation
// runs.
struct dr_device_address_slot {
  dr_device_addresses *set = nullptr;
  uint32_t flags = 0;
  // 0 means not fixed yet: the first answer then decides.
  uint32_t interface_index = 0;
  // The interface's name when its index was fixed: a link removed and made
  // anew comes back under its name with another index.
  char interface_name[IF_NAMESIZE] = {};
  // Owned by the slot; null while no operation runs.
  DNSServiceRef ref = nullptr;
  // Belongs to ref and goes with it, so it is never closed on its own.
  aud_socket_t socket = AUD_SOCKET_INVALID;
  // Filled by the resolve callback and emptied by the query's answer; the processing pass takes an
  // empty name to mean that the resolve is still pending.
  char host_target[kHostTargetSize] = {};
  uint16_t port = 0;  // network order; 0 when no address query waits for it
  aud_sockaddr address{};
};

struct dr_device_addresses {
  dr_device *device = nullptr;
  unsigned count = 0;
  std::array<dr_device_address_slot, DR_DEVICE_ADDRESSES_MAX> slots;
  // The callbacks return nothing to their caller, so they leave failures here for the processing
  // pass to return.
  aud_error_t error = AUD_SUCCESS;
};

namespace {

aud_log_t *log_of(const dr_device_addresses *set) {
  aud_env *env = dr_devices_get_env(dr_device_get_devices(set->device));
  return env != nullptr ? env->log : nullptr;
}

// Gives an empty string for a missing name, since the result goes to %s and to DNSServiceResolve.
const char *name_of(const dr_device_addresses *set) {
  const char *name = dr_device_get_opened_name(set->device);
  return name != nullptr ? name : "";
}

dr_device_address_slot *slot_at(dr_device_addresses *set, unsigned index) {
  return set != nullptr && index < set->count ? &set->slots[index] : nullptr;
}

// Ends the slot's operation, if there is one, and can be called again without effect. The valid
// flag, address, host name and port stay, which lets the processing pass stop a resolve and then
// query with what it found.
void stop_operation(dr_device_address_slot &slot) {
  if (aud_socket_is_valid(slot.socket)) {
    // The watch must go before the ref: DNSServiceRefDeallocate closes the descriptor, and its
    // number could then be reused while still being watched.
    dr_devices_update_socket(dr_device_get_devices(slot.set->device), slot.socket, nullptr, nullptr);
  }
  if (slot.ref != nullptr) {
    DNSServiceRefDeallocate(slot.ref);
  }
  slot.ref = nullptr;
  slot.socket = AUD_SOCKET_INVALID;
  slot.flags &= ~static_cast<uint32_t>(DR_DEVICE_ADDRESS_RESOLVING | DR_DEVICE_ADDRESS_QUERYING);
}

void make_invalid(dr_device_address_slot &slot) {
  slot.flags &= ~static_cast<uint32_t>(DR_DEVICE_ADDRESS_VALID);
  std::memset(&slot.address, 0, sizeof slot.address);
}

// Has the device set call dr_device_addresses_socket_fired when the ref's socket becomes readable.
// On failure the operation is still open, and the caller must stop it.
aud_error_t watch(dr_device_address_slot &slot) {
  slot.socket = DNSServiceRefSockFD(slot.ref);
  return dr_devices_update_socket(dr_device_get_devices(slot.set->device), slot.socket,
                                  dr_device_addresses_socket_fired, &slot);
}

uint32_t loopback_index(const dr_device_addresses *set) {
  const aud_interface *lo = dr_devices_get_localhost(dr_device_get_devices(set->device));
  return lo != nullptr ? static_cast<uint32_t>(lo->index) : 0;
}

void fix_interface(dr_device_address_slot &slot, uint32_t interface_index) {
  slot.interface_index = interface_index;
  // An empty name turns off the match by name in on_slot_interface, as for index 0 or an interface
  // that is already gone.
  if (interface_index == 0 || if_indextoname(interface_index, slot.interface_name) == nullptr) {
    slot.interface_name[0] = '\0';
  }
}

// The first answer fixes a slot's interface; later answers must come on it,
// on its namesake made anew, or on loopback.
bool on_slot_interface(dr_device_address_slot &slot, uint32_t interface_index) {
  if (slot.interface_index == 0) {
    fix_interface(slot, interface_index);
    return true;
  }
  // An answer on loopback is accepted without changing the slot's index, so a slot fixed to 3
  // stays at 3.
  if (interface_index == slot.interface_index || interface_index == loopback_index(slot.set)) {
    return true;
  }
  // If the slot was fixed to "eth0" with index 3 and that link comes back as index 7, the lookup
  // of "eth0" now gives 7, so an answer on 7 is accepted and the slot moves to it.
  if (slot.interface_name[0] != '\0' && if_nametoindex(slot.interface_name) == interface_index) {
    slot.interface_index = interface_index;
    return true;
  }
  return false;
}

// Takes the answer of the resolve step. On loopback the slot becomes valid at once; on another
// interface the host name and port are kept, and the processing pass starts the address query from
// them.
void device_address_resolve_callback(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                     DNSServiceErrorType error, const char *fullname, const char *hosttarget,
                                     uint16_t port, uint16_t txt_length, const unsigned char *txt,
                                     void *context) {
  const char *function = "device_address_resolve_callback";
  auto &slot = *static_cast<dr_device_address_slot *>(context);
  dr_device_addresses *set = slot.set;
  if (error != kDNSServiceErr_NoError) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: dnssd error resolving record '%s': %d\n", function,
            name_of(set), error);
    set->error = AUD_ERR_DNSSDFAIL;
    return;
  }
  if (!on_slot_interface(slot, interface_index)) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG,
            "%s: Resolved device '%s' on invalid interface index %u using socket %d\n", function,
            name_of(set), interface_index, slot.socket);
    return;
  }
  // The first accepted answer wins: a waiting port or a valid address means that a further one,
  // such as a repeat from another interface, must not replace it.
  if (slot.port != 0 || (slot.flags & DR_DEVICE_ADDRESS_VALID)) {
    return;
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Resolved device '%s' using socket %d\n", function,
          name_of(set), slot.socket);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG,
          "%s: interface_index=%u flags=0x%08x fullname=%s hosttarget=%s port=%u)\n", function,
          interface_index, flags, fullname != nullptr ? fullname : "",
          hosttarget != nullptr ? hosttarget : "", ntohs(port));
  const aud_interface *lo = dr_devices_get_localhost(dr_device_get_devices(set->device));
  if (lo != nullptr && interface_index == static_cast<uint32_t>(lo->index)) {
    // DNS-SD gives the port in network order, so it is converted here: port 4440 (0x1158) reads as
    // 0x5811 on a little-endian host, and ntohs turns it back into 4440.
    aud_sockaddr_init_inet(&slot.address, lo->address.inet.addr, ntohs(port));
    slot.flags |= DR_DEVICE_ADDRESS_VALID;
  } else {
    // The name must fit with its terminator: 1008 characters pass and 1009 are refused. An empty
    // name is refused too, as it would look like a resolve still pending.
    if (hosttarget == nullptr || hosttarget[0] == '\0' || std::strlen(hosttarget) >= kHostTargetSize) {
      set->error = AUD_ERR_INVALIDDATA;
      return;
    }
    std::memcpy(slot.host_target, hosttarget, std::strlen(hosttarget) + 1);
    // Kept in network order; a nonzero value also tells the query callback that an answer is
    // awaited.
    slot.port = port;
  }
  // The TXT record is read on both paths, loopback included. With a "safe" key the ARCP
  // information is not extracted; without one, a failed extraction makes the processing pass end
  // with an error, even if the slot is already valid.
  if (TXTRecordContainsKey(txt_length, txt, "safe")) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: txt record has 'safe' key, marking as being in safe mode\n",
            function);
    dr_device_set_safe_mode(set->device);
  } else if (dr_device_extract_arcp_info(set->device, txt, txt_length) != AUD_SUCCESS) {
    set->error = AUD_ERR_DNSSDFAIL;
  }
}

void device_address_query_callback(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                   DNSServiceErrorType error, const char *, uint16_t, uint16_t,
                                   uint16_t rdlen, const void *rdata, uint32_t, void *context) {
  const char *function = "device_address_query_callback";
  auto &slot = *static_cast<dr_device_address_slot *>(context);
  dr_device_addresses *set = slot.set;
  // The first good answer sets the port to 0, so further answers delivered in the same pass are
  // dropped here.
  if (slot.port == 0) {
    return;
  }
  if (error != kDNSServiceErr_NoError) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: dnssd error querying device %s: %d\n", function,
            name_of(set), error);
    set->error = AUD_ERR_DNSSDFAIL;
    return;
  }
  // A removal names an address that has gone.
  if (!(flags & kDNSServiceFlagsAdd)) {
    return;
  }
  // The query itself is started on any interface, so the slot's interface is enforced here.
  if (!on_slot_interface(slot, interface_index)) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Query result for %s on invalid interface %u\n", function,
            name_of(set), interface_index);
    return;
  }
  // The data of an A record is exactly the four bytes of an IPv4 address; the copy below relies on
  // it.
  if (rdlen != 4 || rdata == nullptr) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: invalid rdlen querying device %s: %d\n", function,
            name_of(set), rdlen);
    set->error = AUD_ERR_INVALIDDATA;
    return;
  }
  uint32_t inaddr = 0;
  std::memcpy(&inaddr, rdata, 4);
  // The port comes from the resolve step, so it must be used before it is cleared below.
  aud_sockaddr_init_inet(&slot.address, inaddr, ntohs(slot.port));
  char dotted[32] = {};
  aud_inet_ntoa(inaddr, dotted, sizeof dotted);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG,
          "%s: queried device %s on interface %u using socket %d (flags=0x%08x host=%s)\n", function,
          name_of(set), interface_index, slot.socket, flags, dotted);
  slot.host_target[0] = '\0';
  slot.port = 0;
  slot.flags |= DR_DEVICE_ADDRESS_VALID;
}

// poll() without waiting, retried when a signal interrupts it.
int poll_now(aud_socket_t socket, int *error) {
  // Returns poll()'s result: above 0 when readable, 0 when not, negative on failure. The errno is
  // saved at once, before a later call can change it.
  pollfd entry{socket, POLLIN, 0};
  int result;
  do {
    result = g_poll != nullptr ? g_poll(&entry, 1, 0) : poll(&entry, 1, 0);
  } while (result < 0 && errno == EINTR);
  *error = result < 0 ? errno : 0;
  return result;
}

// Second step of the search, called once the resolve has been stopped, because it reuses the
// slot's ref. It needs the host name left by the resolve callback, and its log lines carry the
// name of the function that calls it.
aud_error_t start_query(dr_device_address_slot &slot) {
  const char *function = "dr_device_address_process_socket";
  dr_device_addresses *set = slot.set;
  const DNSServiceErrorType error =
      DNSServiceQueryRecord(&slot.ref, kDNSServiceFlagsLongLivedQuery | kDNSServiceFlagsForceMulticast, 0,
                            slot.host_target, kTypeA, kClassIn, device_address_query_callback, &slot);
  if (error != kDNSServiceErr_NoError) {
    // No operation was opened, so the ref is set to null to keep stop_operation from deallocating
    // it.
    slot.ref = nullptr;
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: Error querying device %s: %d\n", function, name_of(set),
            error);
    return AUD_ERR_DNSSDFAIL;
  }
  slot.flags |= DR_DEVICE_ADDRESS_QUERYING;
  const aud_error_t result = watch(slot);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Querying device %s using socket %d\n", function, name_of(set),
          slot.socket);
  if (result != AUD_SUCCESS) {
    stop_operation(slot);
  }
  return result;
}

}  // namespace

extern "C" {

// The slots lie inside the allocated set, so their addresses hold until it is deleted. The set
// keeps the device pointer and needs it for logging and for stopping operations.
dr_device_addresses *dr_device_addresses_new(dr_device *device, unsigned count) {
  if (count > DR_DEVICE_ADDRESSES_MAX) {
    return nullptr;
  }
  auto *set = new (std::nothrow) dr_device_addresses;
  if (set == nullptr) {
    return nullptr;
  }
  set->device = device;
  set->count = count;
  // Covers the slots beyond count as well, so no slot has a null set; slot_at keeps those extra
  // slots out of use.
  for (auto &slot : set->slots) {
    slot.set = set;
  }
  return set;
}

void dr_device_addresses_close(dr_device_addresses *set) {
  if (set == nullptr) {
    return;
  }
  for (unsigned i = 0; i < set->count; i++) {
    stop_operation(set->slots[i]);
  }
}

// Closing first ends the watches and refs whose contexts point into the set. Null is accepted.
void dr_device_addresses_delete(dr_device_addresses *set) {
  dr_device_addresses_close(set);
  delete set;
}

unsigned dr_device_addresses_num_addresses(const dr_device_addresses *set) {
  return set != nullptr ? set->count : 0;
}

unsigned dr_device_addresses_num_valid_addresses(const dr_device_addresses *set) {
  unsigned valid = 0;
  for (unsigned i = 0; set != nullptr && i < set->count; i++) {
    valid += (set->slots[i].flags & DR_DEVICE_ADDRESS_VALID) ? 1 : 0;
  }
  return valid;
}

// The pointer leads into the set: it ends with the set, and its contents change when the slot is
// set or resolved again.
const aud_sockaddr *dr_device_addresses_address_at_index(const dr_device_addresses *set, unsigned index) {
  if (set == nullptr || index >= set->count || !(set->slots[index].flags & DR_DEVICE_ADDRESS_VALID)) {
    return nullptr;
  }
  return &set->slots[index].address;
}

aud_error_t dr_device_addresses_set_address_at_index(dr_device_addresses *set, unsigned index,
                                                     const aud_sockaddr *address) {
  dr_device_address_slot *slot = slot_at(set, index);
  if (slot == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Stopped first, so that a late answer cannot overwrite the address given by hand.
  stop_operation(*slot);
  // A null address or one of family 0 clears the slot and counts as success.
  if (address == nullptr || address->any.family == 0) {
    make_invalid(*slot);
    return AUD_SUCCESS;
  }
  slot->address = *address;
  slot->flags |= DR_DEVICE_ADDRESS_VALID;
  return AUD_SUCCESS;
}

// Starts a new search and returns without waiting; the result arrives through the socket watch.
// Interface index 0 accepts any interface until the first answer fixes one.
aud_error_t dr_device_addresses_resolve_address_at_index(dr_device_addresses *set, unsigned index,
                                                         uint32_t interface_index) {
  const char *function = "dr_device_addresses_resolve_address_at_index";
  dr_device_address_slot *slot = slot_at(set, index);
  if (slot == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // All traces of the last search must go: the resolve callback ignores answers while the slot is
  // valid or a port waits, and an old host name would make the processing pass start a query too
  // early.
  stop_operation(*slot);
  make_invalid(*slot);
  slot->host_target[0] = '\0';
  slot->port = 0;
  fix_interface(*slot, interface_index);
  const DNSServiceErrorType error =
      DNSServiceResolve(&slot->ref, 0, interface_index, name_of(set), DR_ARCP_DNSSD_SERVICE_TYPE,
                        DR_ARCP_DNSSD_DOMAIN, device_address_resolve_callback, slot);
  if (error != kDNSServiceErr_NoError) {
    slot->ref = nullptr;
    return AUD_ERR_DNSSDFAIL;
  }
  slot->flags |= DR_DEVICE_ADDRESS_RESOLVING;
  const aud_error_t result = watch(*slot);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Resolving device '%s' on interface %d using socket %d\n",
          function, name_of(set), static_cast<int>(interface_index), slot->socket);
  if (result != AUD_SUCCESS) {
    stop_operation(*slot);
  }
  return result;
}

aud_error_t dr_device_addresses_get_error(const dr_device_addresses *set) {
  return set != nullptr ? set->error : AUD_ERR_INVALIDPARAMETER;
}

uint32_t dr_device_addresses_get_flags(const dr_device_addresses *set, unsigned index) {
  return set != nullptr && index < set->count ? set->slots[index].flags : 0;
}

uint32_t dr_device_addresses_get_interface_index(const dr_device_addresses *set, unsigned index) {
  return set != nullptr && index < set->count ? set->slots[index].interface_index : 0;
}

// Runs the processing pass for the slot whose socket fired, ignoring other causes. The failure is
// only logged, as the watch callback has no result to return.
void dr_device_addresses_socket_fired(unsigned cause, int, unsigned, void *context) {
  auto *slot = static_cast<dr_device_address_slot *>(context);
  if (cause != AUD_EVENT_CAUSE_FIRED || slot == nullptr) {
    return;
  }
  dr_device_addresses *set = slot->set;
  const aud_error_t result =
      dr_device_address_process_socket(set, static_cast<unsigned>(slot - set->slots.data()));
  if (result != AUD_SUCCESS) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: device '%s': %d\n", "dr_device_addresses_socket_fired",
            name_of(set), result);
  }
}

// Advances one slot by one step. The flags of a full search go from 0x2 (resolving) to 0x4
// (querying), to 0x5 when the query is answered, and to 0x1 once it is stopped; on loopback they
// go 0x2, 0x3, 0x1.
aud_error_t dr_device_address_process_socket(dr_device_addresses *set, unsigned index) {
  const char *function = "dr_device_address_process_socket";
  dr_device_address_slot *slot = slot_at(set, index);
  if (slot == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (slot->ref == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  int poll_error = 0;
  const int ready = poll_now(slot->socket, &poll_error);
  if (ready <= 0) {
    // Reading a descriptor that is not readable would block the runtime's only thread.
    if (ready < 0) {
      std::fprintf(stderr,
                   "%s(device=%s state=%d sdref=%p socket=%d): ERROR, about to read blocked mDNS socket (%s "
                   "returned %d errno=%d)\n",
                   function, name_of(set), static_cast<int>(slot->flags), static_cast<void *>(slot->ref),
                   slot->socket, "poll", ready, poll_error);
      return aud_error_from_system_error(poll_error);
    }
    std::fprintf(stderr,
                 "%s(device=%s state=%d sdref=%p socket=%d): ERROR, about to read blocked mDNS socket (%s "
                 "returned %d)\n",
                 function, name_of(set), static_cast<int>(slot->flags), static_cast<void *>(slot->ref),
                 slot->socket, "poll", ready);
    return AUD_ERR_INVALIDSTATE;
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result starting!\n", function);
  // The code below relies on the callbacks having run by the time this returns: it looks at the
  // set's error and the slot's flags, which they write.
  const DNSServiceErrorType dns_error = dt_dns_sd_process_result(nullptr, slot->ref);
  if (dns_error != kDNSServiceErr_NoError) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result finished, dns error=%d!\n",
            function, dns_error);
    stop_operation(*slot);
    return AUD_ERR_DNSSDFAIL;
  }
  if (set->error != AUD_SUCCESS) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result finished, dizidaza error=%d!\n",
            function, set->error);
    stop_operation(*slot);
    return set->error;
  }
  bool changed = false;
  // Without a valid address the query stays open and watched, as after a removal or an answer on
  // another interface.
  if (slot->flags & DR_DEVICE_ADDRESS_QUERYING) {
    if (slot->flags & DR_DEVICE_ADDRESS_VALID) {
      aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result finished, queried an address\n",
              function);
      stop_operation(*slot);
      changed = true;
    } else {
      aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result finished, query still pending\n",
              function);
    }
  } else if (slot->flags & DR_DEVICE_ADDRESS_RESOLVING) {
    if (slot->flags & DR_DEVICE_ADDRESS_VALID) {
      aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: dt_dns_sd_process_result finished, resolved an address\n",
              function);
      stop_operation(*slot);
      changed = true;
    } else if (slot->host_target[0] == '\0') {
      aud_log(log_of(set), AUD_LOGLEVEL_DEBUG,
              "%s: dt_dns_sd_process_result finished, resolve still pending\n", function);
    } else {
      // The resolve must end before the query starts, since both use the slot's ref, socket and
      // flags. The port and host name survive the stop.
      stop_operation(*slot);
      aud_log(log_of(set), AUD_LOGLEVEL_DEBUG,
              "%s: dt_dns_sd_process_result finished, resolve finished, time to query\n", function);
      const aud_error_t result = start_query(*slot);
      if (result != AUD_SUCCESS) {
        return result;
      }
    }
  } else {
    return AUD_ERR_INVALIDSTATE;
  }
  // Reported last, when the operation is stopped and the address is valid. Nothing here touches
  // the slot or the set after this call.
  if (changed) {
    dr_device_socket_address_changed(set->device);
  }
  return AUD_SUCCESS;
}

void dr_device_addresses_set_poll_for_testing(dr_device_addresses_poll_fn fn) {
  g_poll = fn;
}

}  // extern "C"
