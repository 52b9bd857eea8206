/*
 * Keeps the set of open devices and the fixed table of requests they have in flight, and carries
 * DGCP messages between them and the network. A request takes a slot, is stamped with a sequence
 * number and goes out over a local datagram socket or through the routing domain. A response from
 * either path is matched to its slot by that number and handed to the slot's device. Completing a
 * request frees the slot before its callback runs. Closed devices are normally deleted later, from
 * the event loop, and the set itself can be deleted only when no device is open.
 */
#include "dr_devices.h"

#include "aud_event_socket.h"
#include "aud_log.h"
#include "dapi.h"
#include "dapi_core.h"
#include "dr_addresses.h"
#include "dr_batch_config.h"
#include "dr_device_private.h"
#include "dr_devices_internal.h"
#include "dr_domain.h"
#include "dr_handle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <unistd.h>
#include <memory>
#include <new>
#include <string>

namespace {

// Also the limit for datagrams passed in by hand: dr_devices_receive_datagram cuts longer ones to
// this size.
constexpr size_t kReceiveBufferSize = 1400;
// The local datagram socket's default: a unique socket in /tmp.
constexpr const char *kDefaultUnixPath = "/tmp/dr_devices";

}  // namespace

// The env and loop are borrowed from the caller. The component, domain, handles, sockets and slots
// belong to the set and go with it in free_set.
struct dr_devices {
  aud_env *env = nullptr;
  aud_event_loop *loop = nullptr;
  dapi_component *component = nullptr;
  routing_domain *domain = nullptr;
  // Meaningful only while has_localhost is true; the loopback lookup may fail without failing
  // construction.
  aud_interface localhost{};
  bool has_localhost = false;
  dr_handles *handles = nullptr;
  // A request id is the address of an element here, so the array must not move or be replaced
  // while ids are held outside.
  std::unique_ptr<std::array<dr_request_slot, DR_DEVICES_NUM_REQUEST_SLOTS>> slots;
  // Equals the number of slots with in_use set; allocation raises it and release_slot lowers it,
  // each once per use of a slot.
  unsigned slots_in_use = 0;
  // Index at which the next allocation begins its search, one past the slot last handed out.
  unsigned next_search = 0;
  // One counter serves both the socket and the domain path, because responses from both are
  // matched against the same slots.
  uint16_t next_seqnum = 0;
  aud_socket_t inet_socket = AUD_SOCKET_INVALID;
  aud_socket_t unix_socket = AUD_SOCKET_INVALID;
  // Filled in only once the socket is bound and watched; free_set takes from it the path of the
  // file to remove.
  aud_sockaddr unix_address{};
  // Shared by both sockets and by dr_devices_receive_datagram, so a message in it lasts only until
  // the next one is read.
  std::array<uint8_t, kReceiveBufferSize> receive_buffer{};
  aud_sockaddr last_sender{};
  // Devices reported as created and not yet closed or deleting; while it holds any,
  // dr_devices_delete refuses.
  std::vector<dr_device *> open_devices;
  // Closed devices waiting for dr_devices_delete_closed or dr_devices_delete to delete them; by
  // then they have no slots and are no longer in open_devices.
  std::vector<dr_device *> closed_devices;
  // Id of the pending deletion callback, or 0 when none is scheduled; one callback serves every
  // device closed before it runs.
  unsigned closed_postproc = 0;
  void *context = nullptr;
};

namespace {

// Accepts a null set because checked_slot logs through it before any caller has ruled null out.
aud_log_t *log_of(const dr_devices *set) {
  return set != nullptr && set->env != nullptr ? set->env->log : nullptr;
}

bool uuid_is_filled(const daved_domain_uuid &uuid, uint8_t value) {
  return std::all_of(std::begin(uuid.data), std::end(uuid.data), [value](uint8_t b) { return b == value; });
}

// A UUID of all 0x00 or all 0xFF bytes means no managed domain. One differing byte is enough to
// count as managed: fifteen bytes of 0x00 and one of 0x01 would pass.
bool is_managed_domain(const daved_domain_uuid &uuid) {
  return !uuid_is_filled(uuid, 0x00) && !uuid_is_filled(uuid, 0xFF);
}

// The slot a request id names, or null when it names none of this set's slots.
dr_request_slot *slot_of(const dr_devices *set, dr_request_id request) {
  if (set == nullptr || request == nullptr || !set->slots) {
    return nullptr;
  }
  // Compares addresses and never reads through the id, so a stale or foreign pointer is simply not
  // found. A match says nothing about in_use: the id of a released slot still resolves here.
  for (dr_request_slot &slot : *set->slots) {
    if (&slot == request) {
      return &slot;
    }
  }
  return nullptr;
}

// The function argument is the public caller's name, so that the log shows which call was given
// the bad id.
dr_request_slot *checked_slot(const dr_devices *set, dr_request_id request, const char *function) {
  dr_request_slot *slot = slot_of(set, request);
  if (slot == nullptr) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: Unknown request id %p", function,
            static_cast<void *>(request));
  }
  return slot;
}

// Applies change to the slot a request names; AUD_ERR_INVALIDPARAMETER (logged) for any other id.
template <typename Change>
aud_error_t change_slot(dr_devices *set, dr_request_id request, const char *function, Change change) {
  dr_request_slot *slot = checked_slot(set, request, function);
  if (slot == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  change(*slot);
  return AUD_SUCCESS;
}

// Returns a slot to the free state without running its callback. A second release does nothing,
// which keeps slots_in_use from being lowered twice for one use.
void release_slot(dr_devices *set, dr_request_slot &slot) {
  if (!slot.in_use) {
    return;
  }
  slot.in_use = 0;
  slot.seqnum = 0;
  // Must go back to 0, the value that dr_devices_process_domain_error treats as naming no request.
  slot.ddp_request_id = 0;
  slot.device = nullptr;
  slot.callback = nullptr;
  slot.request_code = 0;
  slot.preset_result = AUD_SUCCESS;
  slot.batch_data = dr_batch_data{};
  // However the request ends (completed, cancelled after a failed send, timed
  // out, its device closed), its hold on the batch configuration ends with it.
  if (slot.batch_config != nullptr) {
    dr_batch_config_release_internal(slot.batch_config, DR_BATCH_CONFIG_HOLDER_REQUEST);
    slot.batch_config = nullptr;
  }
  set->slots_in_use--;
}

// Drops a device's outstanding requests silently, so that no later response or error can reach the
// device through a slot.
void release_device_slots(dr_devices *set, dr_device *device) {
  if (!set->slots) {
    return;
  }
  for (dr_request_slot &slot : *set->slots) {
    if (slot.in_use && slot.device == device) {
      release_slot(set, slot);
    }
  }
}

void forget_open_device(dr_devices *set, dr_device *device) {
  auto &open = set->open_devices;
  open.erase(std::remove(open.begin(), open.end(), device), open.end());
}

// Numbers start at 0 and wrap from 65535 back to 0. Without a slot the message still uses up a
// number, but a response to it will match nothing.
uint16_t stamp_seqnum(dr_devices *set, dr_request_slot *slot, dgcp_packet *packet) {
  const uint16_t seqnum = set->next_seqnum++;
  dgcp_set_seqnum(&packet->message.header, seqnum);
  if (slot != nullptr) {
    slot->seqnum = seqnum;
  }
  return seqnum;
}

// The first in-use slot whose seqnum is the message's; requests (status 0) match nothing.
dr_request_slot *dr_devices_get_request(dr_devices *set, const dgcp_header *message) {
  const uint16_t seqnum = dgcp_seqnum(message);
  if (dgcp_status(message) == 0) {
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Unexpected request seqnum=0x%04x opcode=0x%04x",
            "dr_devices_get_request", seqnum, dgcp_opcode(message));
    return nullptr;
  }
  // The in_use test matters because a free slot has seqnum 0, which is also a valid number for a
  // message.
  for (dr_request_slot &slot : *set->slots) {
    if (slot.in_use && slot.seqnum == seqnum) {
      return &slot;
    }
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x",
          "dr_devices_get_request", seqnum, dgcp_opcode(message));
  return nullptr;
}

// A message is whole when it holds its header and the size it claims.
bool is_whole_message(const uint8_t *bytes, size_t length) {
  // The length is checked before the size field is read, since a shorter buffer may not contain
  // that field.
  if (bytes == nullptr || length < DGCP_HEADER_SIZE) {
    return false;
  }
  const uint16_t size = dgcp_size(reinterpret_cast<const dgcp_header *>(bytes));
  // Trailing bytes are allowed, missing ones are not: with 40 bytes received, a claimed size of 44
  // fails, while 36 passes provided it covers the header.
  return size >= DGCP_HEADER_SIZE && size <= length;
}

// Expects the bytes in receive_buffer and their origin in last_sender; both callers set these
// first. Incomplete messages and those without a waiting request are dropped, as there is nobody
// to report to.
void dr_devices_process_socket_message(dr_devices *set, size_t length) {
  const char *function = "dr_devices_process_socket_message";
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Got a message (%u bytes)", function,
          static_cast<unsigned>(length));
  if (!is_whole_message(set->receive_buffer.data(), length)) {
    return;
  }
  const auto *message = reinterpret_cast<const dgcp_header *>(set->receive_buffer.data());
  dr_request_slot *slot = dr_devices_get_request(set, message);
  if (slot == nullptr) {
    return;
  }
  dr_device_handle_socket_response(slot->device, slot, &set->last_sender, message);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: finished", function);
}

void dr_devices_delete_closed(aud_event_cause_t, aud_event_loop *, unsigned, void *context) {
  auto *set = static_cast<dr_devices *>(context);
  // Cleared before any device is deleted, so that a device closed during the loop schedules a
  // fresh run instead of relying on this one.
  set->closed_postproc = 0;
  std::vector<dr_device *> closed;
  // Taking the whole list first leaves the member empty, so additions made during the deletions
  // cannot disturb the iteration.
  closed.swap(set->closed_devices);
  for (dr_device *device : closed) {
    dr_device_delete(device);
  }
}

void on_ddp_message(void *context, const dapi_ddp_component__on_recv_msg *received) {
  auto *set = static_cast<dr_devices *>(context);
  if (set != nullptr) {
    routing_domain_handle_receive_msg(set->domain, received);
  }
}

// Puts each open device into the error state with AUD_ERR_POLICY. The walk uses a copy because a
// state change may alter open_devices.
void on_domain_changing(dr_devices *set) {
  const std::vector<dr_device *> open = set->open_devices;
  for (dr_device *device : open) {
    dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, AUD_ERR_POLICY,
                        "Device closed due to domain change");
  }
}

bool still_open(const dr_devices *set, dr_device *device) {
  return std::find(set->open_devices.begin(), set->open_devices.end(), device) != set->open_devices.end();
}

// Only devices still resolving in a managed domain are affected. On connection, those without a
// lookup get one; in any other state, running lookups are cancelled but the devices stay in
// resolving, so that a later connection can start again.
void on_ddm_connection(dr_devices *set, uint32_t state) {
  if (!is_managed_domain(dr_devices_get_domain_uuid(set))) {
    return;
  }
  // A callback inside may close devices: walk a copy and skip what has gone.
  const std::vector<dr_device *> open = set->open_devices;
  for (dr_device *device : open) {
    if (!still_open(set, device) ||
        dr_device_get_internal_state(device) != DR_DEVICE_INTERNAL_STATE_RESOLVING) {
      continue;
    }
    if (state == DAPI_DDM_CONNECTION_STATE_CONNECTED) {
      // A nonzero id means a lookup is already running; a repeated connected event must not start
      // a second one.
      if (dr_device_get_lookup_id(device) == 0) {
        const aud_error_t result = dr_device_create_lookup(device);
        if (result != AUD_SUCCESS) {
          dr_device_set_state(device, DR_DEVICE_INTERNAL_STATE_ERROR, result,
                              "Creating lookup after connection to DDM");
        }
      }
    } else if (dr_device_get_lookup_id(device) != 0) {
      routing_domain_cancel_lookup(set->domain, dr_device_get_lookup_id(device));
      // Zero marks the device as having no lookup, which is what the connected branch tests before
      // creating a new one.
      dr_device_set_lookup_id(device, 0);
    }
  }
}

void dr_devices_on_event(dapi_component *component, const dapi_component_event *event) {
  auto *set = static_cast<dr_devices *>(dapi_component_get_context(component));
  if (set == nullptr || event == nullptr) {
    return;
  }
  switch (dapi_component_event_get_type(event)) {
    case DAPI_COMPONENT_EVENT_DOMAIN_CHANGING:
      on_domain_changing(set);
      break;
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION:
      on_ddm_connection(set, dapi_component_event_get_ddm_connection_state(event));
      break;
    default:
      break;
  }
}

// Makes a freshly bound socket non-blocking, so that a read from the event loop cannot stall it,
// and registers it for reading. On failure the socket is closed here; the caller only has to clean
// up what else it made.
aud_error_t watch_new_socket(dr_devices *set, aud_socket_t *sock) {
  aud_error_t result = aud_socket_set_blocking(*sock, 0);
  if (result == AUD_SUCCESS) {
    result = dr_devices_update_socket(set, *sock, dr_devices_dapi_socket_fired, set);
  }
  if (result != AUD_SUCCESS) {
    aud_socket_close(sock);
  }
  return result;
}

aud_error_t dr_devices_enable_socket_inet(dr_devices *set) {
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: creating INET socket\n", "dr_devices_enable_socket_inet");
  aud_sockaddr any{};
  aud_error_t result = aud_sockaddr_init_unspec(&any, AF_INET, 0);
  if (result == AUD_SUCCESS) {
    result = aud_socket_bind_datagram(&set->inet_socket, &any);
  }
  if (result != AUD_SUCCESS) {
    return result;
  }
  return watch_new_socket(set, &set->inet_socket);
}

// Only the directory part of path is used; the file name in it is replaced by a generated unique
// one. With the default, dirname gives "/tmp" and the socket gets a unique path there, so several
// sets can coexist.
aud_error_t dr_devices_enable_unix_socket(dr_devices *set, const char *path) {
  const char *function = "dr_devices_enable_unix_socket";
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: creating UNIX socket\n", function);
  if (path == nullptr) {
    path = kDefaultUnixPath;
  }
  if (path[0] == '\0') {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: unable to get sock path\n", function);
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Equality is refused too, because the address field must also hold the terminating null byte.
  if (std::strlen(path) >= sizeof(aud_sockaddr{}.local.path)) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: sock path is too long\n", function);
    return AUD_ERR_INVALIDPARAMETER;
  }
  // dirname may modify its argument and may return a pointer into it, so it works on a copy that
  // has to outlive directory.
  std::string copy(path);
  const char *directory = dirname(copy.data());
  if (directory == nullptr) {
    const int error = errno;
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: unable to get directory for path '%s': %s (%d)\n", function,
            path, std::strerror(error), error);
    return aud_error_from_system_error(error);
  }
  char unique[sizeof(aud_sockaddr{}.local.path)] = {};
  aud_error_t result = aud_get_prefixed_unique_unix_path(directory, unique, sizeof unique);
  if (result != AUD_SUCCESS) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: unable to get unique path in directory '%s': %d\n",
            function, directory, result);
    return result;
  }
  aud_sockaddr address{};
  result = aud_sockaddr_init_unix(&address, unique);
  if (result == AUD_SUCCESS) {
    result = aud_socket_bind_datagram(&set->unix_socket, &address);
  }
  if (result != AUD_SUCCESS) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: unable to init unix socket with path '%s': %d\n", function,
            unique, result);
    unlink(unique);
    return result;
  }
  result = watch_new_socket(set, &set->unix_socket);
  if (result != AUD_SUCCESS) {
    // watch_new_socket has closed the socket, but closing does not remove the bound file.
    unlink(unique);
    return result;
  }
  // Recorded last, so a failed attempt leaves the stored address as it was.
  set->unix_address = address;
  return AUD_SUCCESS;
}

// The text is a printf format and must take a string and then an integer, in that order.
void close_socket(dr_devices *set, aud_socket_t *sock, const char *text) {
  if (!aud_socket_is_valid(*sock)) {
    return;
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, text, "dr_devices_delete", *sock);
  // The null callback ends the watch before the descriptor is closed; otherwise the loop could go
  // on watching a number that the system may hand out again.
  dr_devices_update_socket(set, *sock, nullptr, nullptr);
  aud_socket_close(sock);
}

// Serves both dr_devices_delete and the failure exits of dr_devices_new_env, so it meets sets in
// which later members were never created. The domain is deleted before the component, the reverse
// of their creation.
void free_set(dr_devices *set) {
  close_socket(set, &set->inet_socket, "%s: closing arcp comms socket %d\n");
  if (aud_socket_is_valid(set->unix_socket)) {
    close_socket(set, &set->unix_socket, "%s: closing arcp unix comms socket %d\n");
    // The socket's file is ours: nothing else would remove it.
    unlink(set->unix_address.local.path);
  }
  dr_handles_delete(set->handles);
  routing_domain_delete(set->domain);
  if (set->component != nullptr) {
    dapi_component_delete(set->component);
  }
  delete set;
}

}  // namespace

extern "C" {

// Checks the dapi environment before building the set. Its own early failures leave *out
// untouched, whereas dr_devices_new_env clears *out once both its arguments are known to be
// non-null.
aud_error_t dr_devices_new_dapi(dapi *api, dr_devices **out) {
  if (api == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_env *env = dapi_get_env(api);
  dapi_core *core = env != nullptr ? aud_env_get_dapi_core(env) : nullptr;
  if (core == nullptr || core->callbacks.get_dapi_environment == nullptr) {
    return AUD_ERR_INVALIDDATA;
  }
  const int32_t kind = core->callbacks.get_dapi_environment(core->callbacks.context);
  if (kind != 1 && kind != DAPI_ENVIRONMENT_STANDALONE_DOMAIN_HANDLER) {
    return AUD_ERR_INVALIDDATA;
  }
  return dr_devices_new_env(env, out);
}

// The set is handed out only when complete; each failure after its allocation goes through
// free_set and leaves *out null.
aud_error_t dr_devices_new_env(aud_env *env, dr_devices **out) {
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  auto *set = new (std::nothrow) dr_devices;
  if (set == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  set->env = env;
  set->loop = env->loop;
  aud_error_t result = AUD_SUCCESS;
  // Without a dapi core the component and the domain stay null; the set then reports an unmanaged
  // domain and has only its sockets to send through.
  if (dapi_core *core = aud_env_get_dapi_core(env)) {
    set->component = dapi_component_new(core, set, dr_devices_on_event, on_ddp_message);
    if (set->component == nullptr) {
      free_set(set);
      return AUD_ERR_NOMEMORY;
    }
    result = routing_domain_new(set, &set->domain);
    if (result != AUD_SUCCESS) {
      free_set(set);
      return result;
    }
  }
  // A missing loopback interface is only logged; dr_devices_get_localhost then returns null.
  const aud_error_t lo = aud_interface_get_loopback(&set->localhost);
  if (lo == AUD_SUCCESS) {
    set->has_localhost = true;
    aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Found localhost interface with index %d\n",
            "dr_devices_new", set->localhost.index);
  } else {
    aud_log(log_of(set), AUD_LOGLEVEL_WARNING, "%s: Error getting localhost interface index: %d\n",
            "dr_devices_new", lo);
  }
  set->handles = dr_handles_new(1);
  set->slots.reset(new (std::nothrow) std::array<dr_request_slot, DR_DEVICES_NUM_REQUEST_SLOTS>);
  if (set->handles == nullptr || !set->slots) {
    free_set(set);
    return AUD_ERR_NOMEMORY;
  }
  // The INET socket is part of every set, while the UNIX one is opened only on request through
  // dr_devices_enable_protocol.
  result = dr_devices_enable_protocol(set, DR_DEVICES_PROTOCOL_INET, nullptr);
  if (result != AUD_SUCCESS) {
    free_set(set);
    return result;
  }
  if (set->component != nullptr) {
    // Comes after everything that can fail, so that component events are enabled only on a set
    // whose domain, slots and socket exist.
    dapi_component_set_events_enable(set->component, 1);
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: opened arcp comms socket %d\n", "dr_devices_new",
          set->inet_socket);
  *out = set;
  return AUD_SUCCESS;
}

// Fails with AUD_ERR_INVALIDSTATE and changes nothing while a device is open; the caller has to
// close its devices first.
aud_error_t dr_devices_delete(dr_devices *set) {
  if (set == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!set->open_devices.empty()) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (set->closed_postproc != 0) {
    // The pending callback holds the set as its context and would run on freed memory if it were
    // left in the loop.
    aud_event_loop_postproc_remove(set->loop, set->closed_postproc, dr_devices_delete_closed, set);
    set->closed_postproc = 0;
  }
  std::vector<dr_device *> closed;
  closed.swap(set->closed_devices);
  // These devices would have been deleted by the callback just removed. They go before free_set,
  // while the set they belong to still exists.
  for (dr_device *device : closed) {
    dr_device_delete(device);
  }
  free_set(set);
  return AUD_SUCCESS;
}

void dr_devices_set_context(dr_devices *set, void *context) {
  if (set != nullptr) {
    set->context = context;
  }
}

void *dr_devices_get_context(const dr_devices *set) {
  return set != nullptr ? set->context : nullptr;
}

// Calling again for an open protocol succeeds without doing anything, so a different path has no
// effect once the UNIX socket exists. The path is ignored for INET.
aud_error_t dr_devices_enable_protocol(dr_devices *set, int protocol, const char *path) {
  if (set == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  switch (protocol) {
    case DR_DEVICES_PROTOCOL_INET:
      return aud_socket_is_valid(set->inet_socket) ? AUD_SUCCESS : dr_devices_enable_socket_inet(set);
    case DR_DEVICES_PROTOCOL_UNIX:
      return aud_socket_is_valid(set->unix_socket) ? AUD_SUCCESS : dr_devices_enable_unix_socket(set, path);
    default:
      aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: unsupported protocol %d\n", "dr_devices_enable_protocol",
              protocol);
      return AUD_ERR_INVALIDPARAMETER;
  }
}

aud_event_loop *dr_devices_events(const dr_devices *set) {
  return set != nullptr ? set->loop : nullptr;
}

aud_env *dr_devices_get_env(const dr_devices *set) {
  return set != nullptr ? set->env : nullptr;
}

dr_handles *dr_devices_get_handles(const dr_devices *set) {
  return set != nullptr ? set->handles : nullptr;
}

const aud_interface *dr_devices_get_localhost(const dr_devices *set) {
  return set != nullptr && set->has_localhost ? &set->localhost : nullptr;
}

routing_domain *dr_devices_get_routing_domain(const dr_devices *set) {
  return set != nullptr ? set->domain : nullptr;
}

dapi_component *dr_devices_get_component(const dr_devices *set) {
  return set != nullptr ? set->component : nullptr;
}

aud_socket_t dr_devices_get_socket(const dr_devices *set, int protocol) {
  if (set == nullptr) {
    return AUD_SOCKET_INVALID;
  }
  return protocol == DR_DEVICES_PROTOCOL_UNIX   ? set->unix_socket
         : protocol == DR_DEVICES_PROTOCOL_INET ? set->inet_socket
                                                : AUD_SOCKET_INVALID;
}

// Non-null for any set, even before the UNIX protocol is enabled; until then the address is the
// empty initial one.
const aud_sockaddr *dr_devices_get_unix_address(const dr_devices *set) {
  return set != nullptr ? &set->unix_address : nullptr;
}

// Without a component the answer is all 0xFF bytes, which is_managed_domain treats as unmanaged,
// so callers need no separate check.
daved_domain_uuid dr_devices_get_domain_uuid(const dr_devices *set) {
  if (set == nullptr || set->component == nullptr) {
    daved_domain_uuid all_ones;
    std::memset(all_ones.data, 0xFF, sizeof all_ones.data);
    return all_ones;
  }
  return dapi_component_get_domain_uuid(set->component);
}

int dr_devices_get_ddm_is_connected(const dr_devices *set) {
  return set != nullptr && set->component != nullptr &&
         dapi_component_get_ddm_connection_state(set->component) == DAPI_DDM_CONNECTION_STATE_CONNECTED;
}

int dr_devices_get_fire_callbacks_on_manual_events(const dr_devices *) {
  return 0;
}

// Gives the routing domain's limit in a managed domain and 0 otherwise;
// dr_devices_get_request_packet copies the value into the packet's max_size.
size_t dr_devices_get_default_request_packet_size(const dr_devices *set) {
  if (set != nullptr && is_managed_domain(dr_devices_get_domain_uuid(set))) {
    return routing_domain_get_max_packet_size(set->domain);
  }
  return 0;
}

// Watches for read events only. The null callback passed by close_socket is how a socket is taken
// out of the loop again.
aud_error_t dr_devices_update_socket(dr_devices *set, aud_socket_t socket, aud_socket_event_fn callback,
                                     void *context) {
  if (set == nullptr || set->loop == nullptr || !aud_socket_is_valid(socket)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return aud_event_loop_socket_update(set->loop, socket, AUD_SOCKET_EVENT_READ, callback, context,
                                      AUD_SOCKET_UPDATE_ANY);
}

void dr_devices_on_device_created(dr_devices *set, dr_device *device) {
  if (set != nullptr && device != nullptr) {
    set->open_devices.push_back(device);
  }
}

// Ends the device's requests without calling their callbacks. Anything that must be told of the
// outcome has to be completed before this call.
void dr_devices_on_device_deleting(dr_devices *set, dr_device *device) {
  if (set == nullptr || device == nullptr) {
    return;
  }
  release_device_slots(set, device);
  forget_open_device(set, device);
}

// Takes over the device. Deletion normally waits for the loop's postproc, so code of the device
// still on the call stack can return first. With no loop, or when scheduling fails, the device is
// deleted before this returns, so callers must not use it afterwards.
void dr_devices_on_device_closed(dr_devices *set, dr_device *device) {
  if (set == nullptr || device == nullptr) {
    return;
  }
  dr_devices_on_device_deleting(set, device);
  if (set->loop != nullptr && set->closed_postproc == 0 &&
      aud_event_loop_postproc_add(set->loop, &set->closed_postproc, dr_devices_delete_closed, set) !=
          AUD_SUCCESS) {
    // Makes the test below see the failure whatever the failed call may have stored in the id.
    set->closed_postproc = 0;
  }
  if (set->closed_postproc == 0) {
    dr_device_delete(device);
    return;
  }
  set->closed_devices.push_back(device);
}

// Searches round the table from next_search and wraps at its end. If the search starts at 5 and
// slots 5 and 6 are in use, slot 7 is taken and the next search starts at 8, or at 0 if 7 is the
// last. A slot just freed is therefore not normally the first to be reused.
aud_error_t dr_devices_allocate_request(dr_devices *set, dr_device *device, dr_response_callback callback,
                                        dr_request_id *request) {
  if (set == nullptr || request == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (set->slots_in_use >= DR_DEVICES_NUM_REQUEST_SLOTS) {
    return AUD_ERR_NOBUFS;
  }
  for (unsigned i = 0; i < DR_DEVICES_NUM_REQUEST_SLOTS; i++) {
    const unsigned index = (set->next_search + i) % DR_DEVICES_NUM_REQUEST_SLOTS;
    dr_request_slot &slot = (*set->slots)[index];
    if (slot.in_use) {
      continue;
    }
    slot.in_use = 1;
    slot.device = device;
    slot.callback = callback;
    slot.preset_result = AUD_SUCCESS;
    slot.request_code = 0;
    slot.ddp_request_id = 0;
    set->slots_in_use++;
    set->next_search = (index + 1) % DR_DEVICES_NUM_REQUEST_SLOTS;
    *request = &slot;
    return AUD_SUCCESS;
  }
  return AUD_ERR_NOBUFS;
}

// The packet lives inside the slot, so the pointer is good only for this request; the next user of
// the slot gets the same memory.
dgcp_packet *dr_devices_get_request_packet(dr_devices *set, dr_request_id request) {
  dr_request_slot *slot = checked_slot(set, request, "dr_devices_get_request_packet");
  if (slot == nullptr) {
    return nullptr;
  }
  slot->packet.max_size = dr_devices_get_default_request_packet_size(set);
  return &slot->packet;
}

aud_error_t dr_devices_set_request_code(dr_devices *set, dr_request_id request, uint32_t code) {
  return change_slot(set, request, "dr_devices_set_request_code",
                     [&](dr_request_slot &slot) { slot.request_code = code; });
}

uint32_t dr_devices_get_request_code(dr_devices *set, dr_request_id request) {
  dr_request_slot *slot = checked_slot(set, request, "dr_devices_get_request_code");
  return slot != nullptr ? slot->request_code : 0;
}

// Stores a result that overrides the one given at completion. With a preset of AUD_ERR_POLICY, a
// request completed with AUD_SUCCESS still reports AUD_ERR_POLICY; a preset of AUD_SUCCESS means
// no override.
aud_error_t dr_devices_set_request_result(dr_devices *set, dr_request_id request, aud_error_t result) {
  return change_slot(set, request, "dr_devices_set_request_result",
                     [&](dr_request_slot &slot) { slot.preset_result = result; });
}

dr_batch_data *dr_devices_get_batch_data(dr_devices *set, dr_request_id request) {
  dr_request_slot *slot = checked_slot(set, request, "dr_devices_get_batch_data");
  return slot != nullptr ? &slot->batch_data : nullptr;
}

dr_batch_config *dr_devices_get_req_batch_config(dr_devices *set, dr_request_id request) {
  dr_request_slot *slot = checked_slot(set, request, "dr_devices_get_req_batch_config");
  return slot != nullptr ? slot->batch_config : nullptr;
}

// No hold is taken here, yet release_slot gives one back. The caller must already have a
// DR_BATCH_CONFIG_HOLDER_REQUEST hold, which passes to the slot.
aud_error_t dr_devices_set_req_batch_config(dr_devices *set, dr_request_id request, dr_batch_config *config) {
  return change_slot(set, request, "dr_devices_set_req_batch_config",
                     [&](dr_request_slot &slot) { slot.batch_config = config; });
}

// Frees the slot without running the callback. It also succeeds for a known slot that is already
// free, where it changes nothing.
aud_error_t dr_devices_cancel_request(dr_devices *set, dr_request_id request) {
  return change_slot(set, request, "dr_devices_cancel_request",
                     [&](dr_request_slot &slot) { release_slot(set, slot); });
}

// Unlike cancelling, this runs the callback and refuses a slot that is not in use, so a second
// completion of a free slot gives AUD_ERR_INVALIDSTATE.
aud_error_t dr_devices_complete_request(dr_devices *set, dr_request_id request, aud_error_t result) {
  dr_request_slot *slot = checked_slot(set, request, "dr_devices_complete_request");
  if (slot == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!slot->in_use) {
    return AUD_ERR_INVALIDSTATE;
  }
  // Copied out because release_slot clears the device, the callback and the preset result. The id
  // given to the callback thus names a free slot and serves only to identify the request.
  dr_device *device = slot->device;
  dr_response_callback callback = slot->callback;
  const aud_error_t outcome = slot->preset_result != AUD_SUCCESS ? slot->preset_result : result;
  // Released first, so that the callback may allocate a new request at once.
  release_slot(set, *slot);
  if (callback != nullptr) {
    callback(device, request, outcome);
  }
  return AUD_SUCCESS;
}

unsigned dr_devices_num_requests_in_use(const dr_devices *set) {
  return set != nullptr ? set->slots_in_use : 0;
}

// A null request sends a message whose response nobody waits for. On failure the slot stays
// allocated, so the caller must cancel or complete the request.
aud_error_t dr_devices_send_message(dr_devices *set, dr_request_id request, dgcp_packet *packet,
                                    const dr_device_addresses *addresses) {
  if (set == nullptr || packet == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_request_slot *slot = nullptr;
  if (request != nullptr && (slot = checked_slot(set, request, "dr_devices_send_message")) == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The number of bytes sent comes from the header's own size field, which the caller must have
  // set; it is checked against the packet's storage before anything is read.
  const size_t size = dgcp_size(&packet->message.header);
  if (size < DGCP_HEADER_SIZE || size > sizeof packet->message.bytes) {
    return AUD_ERR_INVALIDDATA;
  }
  stamp_seqnum(set, slot, packet);
  const aud_sockaddr *first = dr_device_addresses_address_at_index(addresses, 0);
  // The first address alone decides the transport. If it is a UNIX address, the message goes there
  // and any further addresses are ignored.
  if (first != nullptr && first->any.family == AF_UNIX) {
    if (!aud_socket_is_valid(set->unix_socket)) {
      return AUD_ERR_INVALIDSTATE;
    }
    size_t length = size;
    return aud_socket_sendto(set->unix_socket, packet->message.bytes, &length, first);
  }
  // The same bytes, with one sequence number, go to each usable address. One success is enough: if
  // the first send fails and the second works, the result is AUD_SUCCESS; if both fail, the first
  // error is returned.
  aud_error_t first_failure = AUD_SUCCESS;
  bool attempted = false;
  bool sent = false;
  for (unsigned i = 0; i < dr_device_addresses_num_addresses(addresses); i++) {
    const aud_sockaddr *address = dr_device_addresses_address_at_index(addresses, i);
    if (address == nullptr) {
      continue;
    }
    attempted = true;
    // The send call takes the length by pointer, so each address gets a fresh copy of the full
    // size.
    size_t length = size;
    const aud_error_t result = aud_socket_sendto(set->inet_socket, packet->message.bytes, &length, address);
    if (result == AUD_SUCCESS) {
      sent = true;
    } else if (first_failure == AUD_SUCCESS) {
      first_failure = result;
    }
  }
  // Keeps an empty address list from looking like success, as first_failure would still be
  // AUD_SUCCESS.
  if (!attempted) {
    return AUD_ERR_INVALIDSTATE;
  }
  return sent ? AUD_SUCCESS : first_failure;
}

// Sends through the routing domain. The request then carries two keys: the sequence number for
// matching the response, and the DDP request id for matching a transport error. A failure leaves
// the slot allocated, as in dr_devices_send_message.
aud_error_t dr_devices_send_message_via_ddm(dr_devices *set, dr_request_id request, dgcp_packet *packet,
                                            ddp_domain_routing_address address) {
  if (set == nullptr || packet == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dr_request_slot *slot = nullptr;
  if (request != nullptr &&
      (slot = checked_slot(set, request, "dr_devices_send_message_via_ddm")) == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const size_t size = dgcp_size(&packet->message.header);
  if (size < DGCP_HEADER_SIZE || size > ROUTING_DOMAIN_MAX_PACKET_SIZE) {
    return AUD_ERR_INVALIDDATA;
  }
  stamp_seqnum(set, slot, packet);
  const uint16_t ddp_request_id = routing_domain_client_get_ddp_request_id(set->domain);
  if (ddp_request_id == 0) {
    return AUD_ERR_NODATA;
  }
  if (slot != nullptr) {
    // Stored before sending, so that an error reported for this id can find its slot at once.
    slot->ddp_request_id = ddp_request_id;
  }
  return routing_domain_send_device_request(set->domain, address, ddp_request_id, packet->message.bytes,
                                            static_cast<uint16_t>(size));
}

// Domain counterpart of the socket path. It reads the message from the caller's buffer, leaving
// receive_buffer and last_sender alone, and reports dropped messages: AUD_ERR_INVALIDDATA for an
// incomplete one, AUD_ERR_NOTFOUND when no request matches.
aud_error_t dr_devices_process_domain_message(dr_devices *set, const uint8_t *arcp, uint16_t length,
                                              const dpp_domain_packet_read_routing_headers *headers) {
  const char *function = "dr_devices_process_domain_message";
  if (set == nullptr || arcp == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Got a message from DDM (%u bytes)", function,
          static_cast<unsigned>(length));
  if (!is_whole_message(arcp, length)) {
    return AUD_ERR_INVALIDDATA;
  }
  const auto *message = reinterpret_cast<const dgcp_header *>(arcp);
  dr_request_slot *slot = dr_devices_get_request(set, message);
  if (slot == nullptr) {
    return AUD_ERR_NOTFOUND;
  }
  dr_device_handle_domain_response(slot->device, slot, message, headers);
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: finished", function);
  return AUD_SUCCESS;
}

aud_error_t dr_devices_process_domain_error(dr_devices *set, uint16_t ddp_request_id, aud_error_t error) {
  const char *function = "dr_devices_process_domain_error";
  if (set == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_log(log_of(set), AUD_LOGLEVEL_DEBUG, "%s: Got a transport layer error from DDM (%u)", function,
          static_cast<unsigned>(error));
  // Slots sent over a socket have a DDP id of 0, so looking up 0 would complete some unrelated
  // request.
  if (ddp_request_id != 0) {
    for (dr_request_slot &slot : *set->slots) {
      if (slot.in_use && slot.ddp_request_id == ddp_request_id) {
        return dr_devices_complete_request(set, &slot, error);
      }
    }
  }
  aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: Unknown DDP request id %d", function, ddp_request_id);
  return AUD_ERR_INVALIDPARAMETER;
}

// Feeds in a datagram as if it had come from a socket. A 1500-byte one is cut to 1400; if its
// header claims 1500, is_whole_message then rejects it, while a claim of 1400 or less can still
// pass.
void dr_devices_receive_datagram(dr_devices *set, const uint8_t *bytes, size_t length,
                                 const aud_sockaddr *from) {
  if (set == nullptr || from == nullptr || (bytes == nullptr && length != 0)) {
    return;
  }
  length = std::min(length, set->receive_buffer.size());
  std::copy(bytes, bytes + length, set->receive_buffer.begin());
  set->last_sender = *from;
  dr_devices_process_socket_message(set, length);
}

// Event loop callback for both sockets, told apart only by fd. It reads one datagram each time it
// fires.
void dr_devices_dapi_socket_fired(unsigned cause, int fd, unsigned, void *context) {
  auto *set = static_cast<dr_devices *>(context);
  if (cause != AUD_EVENT_CAUSE_FIRED || set == nullptr) {
    return;
  }
  // Goes in as the buffer's capacity and comes back as the number of bytes received.
  size_t length = set->receive_buffer.size();
  aud_sockaddr from{};
  const aud_error_t result = aud_socket_recvfrom(fd, set->receive_buffer.data(), &length, &from);
  // Passing conditions on a non-blocking socket: nothing was read, and the socket stays watched
  // for the next event.
  if (result == AUD_ERR_TIMEDOUT || result == AUD_ERR_TRYAGAIN || result == AUD_ERR_INTERRUPTED) {
    return;
  }
  if (result != AUD_SUCCESS) {
    aud_log(log_of(set), AUD_LOGLEVEL_ERROR, "%s: Error reading socket %d: %s", "dr_devices_read_dapi_socket",
            fd, aud_error_get_name(result));
    return;
  }
  set->last_sender = from;
  dr_devices_process_socket_message(set, length);
}

}  // extern "C"

// Returns the live list, not a copy, and needs a non-null set. Opening or closing a device changes
// it, so a caller that may do either while iterating should copy it first.
const std::vector<dr_device *> &dr_devices_open_devices(const dr_devices *set) {
  return set->open_devices;
}
